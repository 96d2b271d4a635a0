// The route table and the handlers of the configuration routes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "control/server.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
using jsonio::Json;

std::string Request::QueryValue(std::string_view key) const {
  return uri::QueryValue(query, key).value_or("");
}

Reply jsonReply(const Json& v, int status) {
  Reply r;
  r.status = status;
  r.body = jsonio::Compact(v);
  return r;
}

Reply textReply(std::string json, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(json);
  r.body += '\n';
  return r;
}

Reply errorReply(int status, const std::string& message) {
  return jsonReply(jsonio::Writer().Str("error", message).Done(), status);
}

Reply okReply() { return jsonReply(jsonio::Writer().Bool("ok", true).Done()); }

Result<Json> decodeBody(const Request& r) { return jsonio::Parse(r.body); }

bool isElevated() { return ::geteuid() == 0; }

Json ToJson(const Status& s) {
  return jsonio::Writer()
      .Bool("connected", s.Connected)
      .Str("mode", s.Mode)
      .Str("localAddr", s.LocalAddr)
      .Str("httpAddr", s.HttpAddr, true)
      .Str("profileId", s.ProfileID)
      .Str("profileName", s.ProfileName)
      .Str("startedAt", s.StartedAt, true)
      .Str("error", s.Error, true)
      .Bool("elevated", s.Elevated)
      .Done();
}

namespace {

Reply plain(int status, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.nosniff = true;
  r.body = std::move(body);
  return r;
}

Reply methodNotAllowed() { return plain(405, "method not allowed\n"); }

// Takes one string key out of a decoded body object.
Result<std::string> bodyString(const Request& r, std::string_view key) {
  auto v = decodeBody(r);
  if (!v) return fail(v.error());
  auto rd = jsonio::Reader::Of(*v, "request");
  if (!rd) return fail(rd.error());
  std::string out;
  if (auto e = rd->Str(key, out); !e) return fail(e.error());
  return out;
}

Reply saved(const Result<void>& r, Reply ok) {
  if (!r) return errorReply(400, r.error().message);
  return ok;
}

}  // namespace

Reply Server::Impl::dispatch(const Request& r) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  config::Manager& store = *cfg;

  if (p == "/api/health") {
    return jsonReply(jsonio::Writer()
                         .Bool("elevated", isElevated())
                         .Val("features", jsonio::Writer().Bool("httpProxy", true).Bool("modeSwitch", true).Done())
                         .Str("status", "ok")
                         .Done());
  }
  if (p == "/api/status") {
    Status s = statusNow();
    s.Elevated = isElevated();
    return jsonReply(ToJson(s));
  }
  if (p == "/api/config") return textReply(config::CompactJson(store.Snapshot()));
  if (p == "/api/revision") return jsonReply(jsonio::Writer().I64("revision", store.Revision()).Done());
  if (p == "/api/profiles") {
    if (m == "GET") return textReply(config::CompactJson(store.Profiles()));
    if (m == "POST") {
      auto v = decodeBody(r);
      if (!v) return errorReply(400, v.error().message);
      auto prof = config::ProfileFromJson(*v);
      if (!prof) return errorReply(400, prof.error().message);
      if (prof->ID.empty()) prof->ID = prof->Server + "-" + std::to_string(prof->Port);
      return saved(store.UpsertProfile(*prof), textReply(config::CompactJson(*prof)));
    }
    if (m == "DELETE") {
      std::string id = r.QueryValue("id");
      if (id.empty()) return errorReply(400, "id required");
      return saved(store.DeleteProfile(id), okReply());
    }
    return methodNotAllowed();
  }
  if (p == "/api/profiles/import") {
    if (m != "POST") return methodNotAllowed();
    return handleProfilesImport(store, r);
  }
  if (p == "/api/profiles/active") {
    if (m != "POST") return methodNotAllowed();
    auto id = bodyString(r, "id");
    if (!id) return errorReply(400, id.error().message);
    return saved(store.SetActiveProfile(*id), okReply());
  }
  if (p == "/api/subscriptions") {
    if (m == "GET") return textReply(config::CompactJson(store.Subscriptions()));
    if (m == "DELETE") {
      std::string id = r.QueryValue("id");
      if (id.empty()) return errorReply(400, "id required");
      return saved(store.DeleteSubscription(id), okReply());
    }
    return methodNotAllowed();
  }
  if (p == "/api/subscriptions/import") {
    if (m != "POST") return methodNotAllowed();
    return handleSubscriptionsImport(store, r);
  }
  if (p == "/api/subscriptions/refresh") {
    if (m != "POST") return methodNotAllowed();
    return handleSubscriptionsRefresh(store, r);
  }
  if (p == "/api/settings") {
    if (m == "GET") return textReply(config::CompactJson(store.Settings()));
    if (m == "POST") {
      auto v = decodeBody(r);
      if (!v) return errorReply(400, v.error().message);
      auto s = config::SettingsFromJson(*v);
      if (!s) return errorReply(400, s.error().message);
      config::Settings old = store.Settings();
      if (auto e = store.UpdateSettings(*s); !e) return errorReply(400, e.error().message);
      liveHTTPPortChange(old, *s);
      return textReply(config::CompactJson(*s));
    }
    return methodNotAllowed();
  }
  if (p == "/api/privilege") {
    uid_t uid = ::geteuid();
    return jsonReply(jsonio::Writer().Bool("elevated", uid == 0).I64("uid", static_cast<int64_t>(uid)).Done());
  }
  if (p == "/api/shutdown") {
    if (m != "POST") return methodNotAllowed();
    Reply rep = okReply();
    rep.afterWrite = [this] {
      std::thread([this] {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        std::thread([this, done] {
          (void)Disconnect();
          (void)closeHTTP();
          done->set_value();
        }).detach();
        fut.wait_for(std::chrono::seconds(3));
        std::fflush(stdout);
        std::_Exit(0);
      }).detach();
    };
    return rep;
  }
  if (p == "/api/connect") {
    if (m != "POST") return methodNotAllowed();
    if (auto e = Connect(); !e) return errorReply(500, e.error().message);
    return jsonReply(ToJson(statusNow()));
  }
  if (p == "/api/disconnect") {
    if (m != "POST") return methodNotAllowed();
    (void)Disconnect();
    return jsonReply(ToJson(statusNow()));
  }
  if (p == "/api/mode") {
    if (m != "POST") return methodNotAllowed();
    auto mode = bodyString(r, "mode");
    if (!mode) return errorReply(400, mode.error().message);
    if (auto e = SwitchMode(*mode); !e) return errorReply(500, e.error().message);
    return jsonReply(ToJson(statusNow()));
  }
  return plain(404, "404 page not found\n");
}

}  // namespace velarin::control
