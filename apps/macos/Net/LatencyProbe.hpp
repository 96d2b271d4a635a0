// How long a direct TCP connection to a node takes to open. Nothing is sent over it.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <optional>

class QTcpSocket;

namespace mirevo {

class LatencyProbe : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{2500};

  explicit LatencyProbe(QObject* parent = nullptr);
  ~LatencyProbe() override;

  // Starts one measurement; `finished` follows exactly once, also for bad arguments (empty host,
  // port outside 1–65535), never from inside this call. A probe measures once.
  void start(const QString& host, qint64 port, std::chrono::milliseconds timeout = kDefaultTimeout);
  bool isFinished() const { return finished_; }

  // Milliseconds from the start of the TCP connect (after any name lookup) until the connection
  // opened, at least 1; nothing on a bad argument, a failure or the timeout.
  static QCoro::Task<std::optional<int>> measure(QString host, qint64 port,
                                                 std::chrono::milliseconds timeout = kDefaultTimeout);

 signals:
  // `latencyMs` is absent when the measurement failed.
  void finished(std::optional<int> latencyMs);

 private:
  void complete(std::optional<int> latencyMs);

  QTcpSocket* socket_ = nullptr;
  QTimer timer_;
  QElapsedTimer clock_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace mirevo
