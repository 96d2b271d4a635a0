#include "Net/LatencyProbe.hpp"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <QCoroSignal>

#include <algorithm>
#include <limits>

namespace mirevo {

LatencyProbe::LatencyProbe(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { complete(std::nullopt); });
}

LatencyProbe::~LatencyProbe() = default;

void LatencyProbe::start(const QString& host, qint64 port, std::chrono::milliseconds timeout) {
  if (started_) return;
  started_ = true;
  if (host.isEmpty() || port < 1 || port > 65535) {
    QMetaObject::invokeMethod(this, [this] { complete(std::nullopt); }, Qt::QueuedConnection);
    return;
  }
  socket_ = new QTcpSocket(this);
  // Straight to the node, never through the local proxy this app may have set.
  socket_->setProxy(QNetworkProxy::NoProxy);
  // Timed from the connect itself: a host name's lookup, or a wait before it, is not the node's.
  QObject::connect(socket_, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::ConnectingState && !clock_.isValid()) clock_.start();
  });
  QObject::connect(socket_, &QTcpSocket::connected, this, [this] {
    const qint64 ms = clock_.isValid() ? clock_.elapsed() : 0;
    complete(int(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max())));
  });
  // Queued: a connect that fails at once reports from inside connectToHost.
  QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this] { complete(std::nullopt); },
                   Qt::QueuedConnection);
  timer_.start(std::max(timeout, std::chrono::milliseconds(0)));
  socket_->connectToHost(host, quint16(port));
}

void LatencyProbe::complete(std::optional<int> latencyMs) {
  if (finished_) return;
  finished_ = true;
  timer_.stop();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
  }
  emit finished(latencyMs);
}

QCoro::Task<std::optional<int>> LatencyProbe::measure(QString host, qint64 port,
                                                      std::chrono::milliseconds timeout) {
  if (host.isEmpty() || port < 1 || port > 65535) co_return std::nullopt;
  LatencyProbe probe;
  auto done = qCoro(&probe, &LatencyProbe::finished);  // listens from here on
  probe.start(host, port, timeout);
  const std::optional<int> result = co_await done;
  co_return result;
}

}  // namespace mirevo
