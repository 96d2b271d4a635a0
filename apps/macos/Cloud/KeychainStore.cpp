#include "Cloud/KeychainStore.hpp"

#include "Models/Utf8.hpp"

#include <QDeadlineTimer>

#include <QCoroSignal>
#include <QCoroTask>
#include <qt6keychain/keychain.h>

#include <algorithm>
#include <memory>

namespace mirevo {

namespace {

constexpr std::chrono::milliseconds kForever{-1};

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
// True once the job finished; false when `limit` passed first.
QCoro::Task<bool> run(QKeychain::Job* job, std::chrono::milliseconds limit) {
  job->start();
  const auto finished = co_await qCoro(job, &QKeychain::Job::finished, limit);
  co_return finished.has_value();
}

// A job still waiting on the store is not deleted under it: it deletes itself once it finishes.
template <class J>
void abandon(JobPtr<J>& job) {
  job->setAutoDelete(true);
  (void)job.release();
}

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
  if (deadline.isForever()) return kForever;
  return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

// The deletion's outcome, or nothing when it did not finish in time.
QCoro::Task<std::optional<QKeychain::Error>> deleteItem(QString account, std::chrono::milliseconds limit) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(account);
  if (!co_await run(job.get(), limit)) {
    abandon(job);
    co_return std::nullopt;
  }
  co_return job->error();
}


}  // namespace

QCoro::Task<KeychainStore::Lookup> KeychainStore::lookup(QString account, std::chrono::milliseconds limit) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(account);
  if (!co_await run(job.get(), limit)) {
    abandon(job);
    co_return Lookup{std::nullopt, true};
  }
  if (job->error() != QKeychain::NoError) co_return Lookup{};
  co_return Lookup{strictUtf8(job->binaryData()), false};
}

QCoro::Task<std::optional<QString>> KeychainStore::get(QString account) {
  const Lookup found = co_await lookup(std::move(account), kForever);
  co_return found.value;
}

QCoro::Task<bool> KeychainStore::setWithin(QString value, QString account, std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline = limit < std::chrono::milliseconds::zero() ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                                            : QDeadlineTimer(limit);
  // A replace, never an update in place: delete, then add (also when there was nothing to delete
  // or the deletion failed).
  if (!co_await deleteItem(account, remaining(deadline))) co_return false;
  auto job = makeJob<QKeychain::WritePasswordJob>(account);
  job->setBinaryData(value.toUtf8());
  if (!co_await run(job.get(), remaining(deadline))) {
    abandon(job);
    co_return false;
  }
  co_return job->error() == QKeychain::NoError;
}

QCoro::Task<bool> KeychainStore::removeWithin(QString account, std::chrono::milliseconds limit) {
  const auto outcome = co_await deleteItem(std::move(account), limit);
  co_return outcome && (*outcome == QKeychain::NoError || *outcome == QKeychain::EntryNotFound);
}

QCoro::Task<void> KeychainStore::set(QString value, QString account) {
  (void)co_await setWithin(std::move(value), std::move(account), kForever);
}

QCoro::Task<void> KeychainStore::remove(QString account) { (void)co_await removeWithin(std::move(account), kForever); }

}  // namespace mirevo
