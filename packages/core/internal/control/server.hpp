#pragma once
// Private to the control module: the server's state shared by the HTTP layer, the
// configuration routes and the connection controller.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "control/control.hpp"
#include "control/routes.hpp"
#include "control/routing_service.hpp"

namespace velarin::control {

struct Status {
  bool Connected = false;
  std::string Mode;
  std::string LocalAddr;
  std::string HttpAddr;  // omitted when empty
  std::string ProfileID;
  std::string ProfileName;
  std::string StartedAt;  // omitted when empty
  std::string Error;      // omitted when empty
  bool Elevated = false;
};

jsonio::Json ToJson(const Status& s);
bool isElevated();

class Engines;  // the four engines and the connection controller (controller.cpp)
class NodeKeeper;  // latency tests, automatic choice, subscription refresh (nodes.cpp)

struct Server::Impl {
  explicit Impl(std::shared_ptr<config::Manager> store);
  ~Impl();

  Reply dispatch(const Request& r);
  std::string listenAddr() const;
  Result<void> startHTTP(const std::string& addr);
  Result<void> closeHTTP();
  void serveConn(int fd);
  static boost::asio::io_context& blockingContext();
  void serveRequests(boost::asio::ip::tcp::socket& sock);
  void acceptLoop();

  // Connection controller.
  Result<void> Connect();
  Result<void> Disconnect();
  Result<void> SwitchMode(const std::string& mode);
  void liveHTTPPortChange(const config::Settings& oldS, const config::Settings& newS);
  // A copy of the status as replies show it: in TUN mode a lost uplink is its error.
  Status statusNow() const;
  // While connected, moves new connections to node p on the running engine (same protocol),
  // makes it the active node and says so on stderr; else only makes it the active node.
  Result<void> SwitchNode(const config::Profile& p, const std::string& why);
  FeedSink feedSink();

  mutable std::mutex mu;  // guards status, listener and the HTTP server's connections
  std::shared_ptr<config::Manager> cfg;
  std::unique_ptr<Engines> engines;
  std::unique_ptr<RoutingService> routing;
  Status status;
  std::string choiceError;  // the automatic choice's error, shown while connected

  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::string boundAddr;
  std::thread acceptThread;
  std::set<int> conns;          // open control connections
  int liveConnThreads = 0;
  std::condition_variable connsDone;
  bool closed = false;

  std::unique_ptr<NodeKeeper> keeper;  // last: its threads stop before the rest goes
};

}  // namespace velarin::control
