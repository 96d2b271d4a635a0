// The local cloud-service fixture (cloud_fixture/cloudd.py) as a child process of the test.
#pragma once

#include "TestSupport.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

namespace testing {

class CloudFixture {
 public:
  CloudFixture() = default;
  ~CloudFixture();
  CloudFixture(const CloudFixture&) = delete;
  CloudFixture& operator=(const CloudFixture&) = delete;

  // Starts the service on a free loopback port; `state` is its optional start-up JSON.
  bool start(const QByteArray& state = {});
  void stop();

  int port() const { return port_; }
  QUrl baseURL() const { return QUrl("http://127.0.0.1:" + QString::number(port_)); }

  // One control or service request, answered before it returns.
  RawReply call(const QByteArray& method, const QByteArray& path, const QByteArray& body = {}) const;
  // Every service request so far (method, path, headers as [name, value] pairs, body).
  QJsonArray requests() const;
  void clearRequests() const;

 private:
  QTemporaryDir tmp_;
  QProcess proc_;
  int port_ = 0;
};

QString pythonBinary();

}  // namespace testing
