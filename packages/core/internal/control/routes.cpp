// The route table and the handlers of the configuration routes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "control/nodes.hpp"
#include "control/server.hpp"
#include "uri/uri.hpp"

namespace velarin::control {
using jsonio::Json;

// An absent parameter and an empty one look the same to the caller, so the "id required" checks
// below refuse both.
std::string Request::QueryValue(std::string_view key) const {
  return uri::QueryValue(query, key).value_or("");
}

Reply jsonReply(const Json& v, int status) {
  Reply r;
  r.status = status;
  r.body = jsonio::Compact(v);
  return r;
}

// For text that the config module has already serialized: it is moved in and not parsed again,
// which matters for long profile lists. The content type stays the JSON default of Reply.
Reply textReply(std::string json, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(json);
  r.body += '\n';
  return r;
}

// The message goes through the writer, so quotes or line breaks in it cannot break the JSON.
Reply errorReply(int status, const std::string& message) {
  return jsonReply(jsonio::Writer().Str("error", message).Done(), status);
}

Reply okReply() { return jsonReply(jsonio::Writer().Bool("ok", true).Done()); }

Result<Json> decodeBody(const Request& r) { return jsonio::Parse(r.body); }

// The effective user id counts, so a setuid-root binary run by an ordinary user is elevated as
// well.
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

// Used for replies that belong to no handler, 404 and 405. With nosniff a browser keeps to the
// declared text type.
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
  // Valid JSON need not be an object; the reader refuses other values here, before the key is
  // looked up.
  auto rd = jsonio::Reader::Of(*v, "request");
  if (!rd) return fail(rd.error());
  std::string out;
  if (auto e = rd->Str(key, out); !e) return fail(e.error());
  return out;
}

// The ok reply is an argument and so is built even when the store refused the change. It must not
// depend on the save having worked.
Reply saved(const Result<void>& r, Reply ok) {
  if (!r) return errorReply(400, r.error().message);
  return ok;
}

}  // namespace

// Each case answers for itself: 400 for a body or id that is refused, 500 when connecting or
// switching the mode fails. The NotFound case leaves the switch and gets the 404 at the end.
Reply Server::Impl::dispatch(const Request& r) {
  config::Manager& store = *cfg;

  switch (RouteOf(r.method, r.path)) {
    case Route::Health:
      return jsonReply(jsonio::Writer()
                           .Bool("elevated", isElevated())
                           .Val("features", jsonio::Writer().Bool("httpProxy", true).Bool("modeSwitch", true).Done())
                           .Str("status", "ok")
                           .Done());
    case Route::Status: {
      Status s = statusNow();
      s.Elevated = isElevated();
      return jsonReply(ToJson(s));
    }
    case Route::Config:
      return textReply(config::CompactJson(store.Snapshot()));
    case Route::Revision:
      return jsonReply(jsonio::Writer().I64("revision", store.Revision()).Done());
    case Route::ProfilesList:
      return textReply(config::CompactJson(store.Profiles()));
    case Route::ProfilesUpsert: {
      auto v = decodeBody(r);
      if (!v) return errorReply(400, v.error().message);
      auto prof = config::ProfileFromJson(*v);
      if (!prof) return errorReply(400, prof.error().message);
      // A profile without an id is named by its endpoint: server example.com and port 443 give
      // "example.com-443". Two such profiles with the same endpoint get the same id. The reply
      // carries the profile back, so the client learns the id.
      if (prof->ID.empty()) prof->ID = prof->Server + "-" + std::to_string(prof->Port);
      return saved(store.UpsertProfile(*prof), textReply(config::CompactJson(*prof)));
    }
    case Route::ProfilesDelete: {
      std::string id = r.QueryValue("id");
      if (id.empty()) return errorReply(400, "id required");
      return saved(store.DeleteProfile(id), okReply());
    }
    case Route::ProfilesImport:
      return handleProfilesImport(store, *routing, r, feedSink());
    case Route::ProfilesActive: {
      auto id = bodyString(r, "id");
      if (!id) return errorReply(400, id.error().message);
      return saved(store.SetActiveProfile(*id), okReply());
    }
    case Route::SubscriptionsList:
      return textReply(config::CompactJson(store.Subscriptions()));
    case Route::SubscriptionsDelete: {
      std::string id = r.QueryValue("id");
      if (id.empty()) return errorReply(400, "id required");
      auto res = store.DeleteSubscription(id);
      // Routing drops the subscription's rules after the store has deleted it; if the store fails,
      // the rules stay with the subscription.
      if (res) routing->SubscriptionDeleted(id);
      return saved(res, okReply());
    }
    case Route::SubscriptionsImport:
      return handleSubscriptionsImport(store, *routing, r, feedSink());
    case Route::SubscriptionsRefresh:
      return handleSubscriptionsRefresh(store, *routing, r, feedSink());
    case Route::SettingsGet:
      return textReply(config::CompactJson(store.Settings()));
    case Route::SettingsPost: {
      auto v = decodeBody(r);
      if (!v) return errorReply(400, v.error().message);
      auto s = config::SettingsFromJson(*v);
      if (!s) return errorReply(400, s.error().message);
      // Taken before the update, since afterwards the store returns the new settings and the port
      // change could not be seen.
      config::Settings old = store.Settings();
      if (auto e = store.UpdateSettings(*s); !e) return errorReply(400, e.error().message);
      // Reached after the new settings are stored, so a refused update leaves the running listener
      // alone.
      liveHTTPPortChange(old, *s);
      return textReply(config::CompactJson(*s));
    }
    case Route::Privilege: {
      uid_t uid = ::geteuid();
      return jsonReply(jsonio::Writer().Bool("elevated", uid == 0).I64("uid", static_cast<int64_t>(uid)).Done());
    }
    case Route::Shutdown: {
      Reply rep = okReply();
      // The process ends in this callback, which runs once the reply is written; ending it here
      // would cut the client off.
      rep.afterWrite = [this] {
        // A separate thread lets the callback return at once while the teardown goes on.
        std::thread([this] {
          // Shared by both threads, as the inner one may still be running when the wait below
          // gives up.
          auto done = std::make_shared<std::promise<void>>();
          auto fut = done->get_future();
          std::thread([this, done] {
            (void)Disconnect();
            (void)closeHTTP();
            done->set_value();
          }).detach();
          // The result is ignored: whether the teardown finished or hangs, the process exits after
          // at most three seconds.
          fut.wait_for(std::chrono::seconds(3));
          // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered
          // output is written out first.
          std::fflush(stdout);
          std::_Exit(0);
        }).detach();
      };
      return rep;
    }
    case Route::Connect: {
      if (auto e = Connect(); !e) return errorReply(500, e.error().message);
      return jsonReply(ToJson(statusNow()));
    }
    case Route::Disconnect: {
      (void)Disconnect();
      return jsonReply(ToJson(statusNow()));
    }
    case Route::Mode: {
      auto mode = bodyString(r, "mode");
      if (!mode) return errorReply(400, mode.error().message);
      // A missing or malformed mode member was a 400 above; a mode that SwitchMode turns down is
      // reported as 500.
      if (auto e = SwitchMode(*mode); !e) return errorReply(500, e.error().message);
      return jsonReply(ToJson(statusNow()));
    }
    case Route::RoutingGet:
      return jsonReply(routing->Record());
    case Route::RoutingPost: {
      auto v = decodeBody(r);
      if (!v) return errorReply(400, v.error().message);
      // Apply sets this itself: 400 for a bad body or rule, 500 when the preferences could not be
      // saved.
      int status = 400;
      if (auto e = routing->Apply(*v, &status); !e) return errorReply(status, e.error().message);
      // The record is read again after the change, so the client sees the rules now in force and
      // their source.
      return jsonReply(routing->Record());
    }
    case Route::ProfilesTest:
      return keeper->TestRoute(r);
    case Route::SelectionGet:
      return keeper->SelectionGet();
    case Route::SelectionPost:
      return keeper->SelectionPost(r);
    case Route::SubscriptionsUsage:
      return keeper->UsageRoute();
    case Route::MethodNotAllowed:
      return methodNotAllowed();
    case Route::NotFound:
      break;
  }
  return plain(404, "404 page not found\n");
}

}  // namespace velarin::control
