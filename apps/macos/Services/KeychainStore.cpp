#include "Services/KeychainStore.hpp"

#include <QStringDecoder>

#include <QCoroSignal>
#include <QCoroTask>
#include <qt6keychain/keychain.h>

#include <memory>

namespace mirevo {

namespace {

struct LaterDelete {
  void operator()(QObject* o) const { o->deleteLater(); }
};

template <class J>
using JobPtr = std::unique_ptr<J, LaterDelete>;

template <class J>
JobPtr<J> makeJob(const QString& account) {
  JobPtr<J> job(new J(QString::fromLatin1(KeychainStore::kService)));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account);
  return job;
}

// Jobs start from the event loop, so finished cannot come before the await below is in place.
QCoro::Task<void> run(QKeychain::Job* job) {
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
}

std::optional<QString> utf8Text(const QByteArray& data) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = dec(data);
  if (dec.hasError()) return std::nullopt;
  return text;
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainStore::get(QString account) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(account);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError) co_return std::nullopt;
  co_return utf8Text(job->binaryData());
}

QCoro::Task<void> KeychainStore::set(QString value, QString account) {
  // A replace, never an update in place: delete, then add.
  co_await remove(account);
  auto job = makeJob<QKeychain::WritePasswordJob>(account);
  job->setBinaryData(value.toUtf8());
  co_await run(job.get());
}

QCoro::Task<void> KeychainStore::remove(QString account) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(account);
  co_await run(job.get());
}

}  // namespace mirevo
