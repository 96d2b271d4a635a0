#pragma once
// Private to the control module: the request and reply forms shared by every route handler.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "jsonio/jsonio.hpp"

namespace velarin::control {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', may be empty
  std::string body;

  // First value of a query parameter, decoded; empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool nosniff = false;
  std::function<void()> afterWrite;  // runs once the reply is on the wire
};

Reply jsonReply(const jsonio::Json& v, int status = 200);
Reply textReply(std::string json, int status = 200);  // JSON text already written, without newline
Reply errorReply(int status, const std::string& message);
Reply okReply();  // {"ok":true}

// Decodes a request body into a JSON object reader; the empty body is "EOF".
Result<jsonio::Json> decodeBody(const Request& r);

}  // namespace velarin::control

namespace velarin::control {

// Import routes (import_routes.cpp).
Reply handleProfilesImport(config::Manager& store, const Request& r);
Reply handleSubscriptionsImport(config::Manager& store, const Request& r);
Reply handleSubscriptionsRefresh(config::Manager& store, const Request& r);

}  // namespace velarin::control
