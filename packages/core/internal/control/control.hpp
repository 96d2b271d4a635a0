#pragma once
// The control server: the daemon's HTTP/JSON API on a loopback address, owner of the store's
// manager, the four engines and the connection status.

#include <memory>
#include <string>

#include "errors/errors.hpp"

namespace velarin::config {
class Manager;
}

namespace velarin::control {

class Server {
 public:
  // Creates the server with the store, every engine idle and the status not connected.
  static std::unique_ptr<Server> New(std::shared_ptr<config::Manager> store);
  ~Server();

  // Listens on addr ("host:port") and serves on a background thread.
  Result<void> StartHTTP(const std::string& addr);
  // host:port of the listener, empty before StartHTTP.
  std::string ListenAddr() const;
  // Disconnects, then closes the listener and every open control connection.
  Result<void> Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarin::control
