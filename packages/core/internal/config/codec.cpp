// The records' derived values and their JSON forms, as pure functions.

#include <string>

#include "config/config.hpp"
#include "uri/uri.hpp"

namespace velarin::config {
using jsonio::Json;

// An explicit Protocol wins. Without one, the AnyTLS method name decides, and whatever else Method
// holds means Shadowsocks.
std::string Profile::ResolvedProtocol() const {
  if (!Protocol.empty()) return Protocol;
  if (Method == kProtocolAnyTLS) return kProtocolAnyTLS;
  return kProtocolShadowsocks;
}

std::string Profile::ServerAddr() const {
  return uri::JoinHostPort(Server, std::to_string(Port));
}

// Clears the fields a new Settings may fill with defaults, so that a reader starting from this
// value cannot mistake a default for something found in the JSON.
Settings Settings::Zero() {
  Settings s;
  s.LocalPort = 0;
  s.HttpPort = 0;
  s.Mode.clear();
  s.TUNDevice.clear();
  s.DNS.clear();
  s.BypassLAN = false;
  return s;
}

Store DefaultStore() { return Store{}; }

// ---- JSON forms ----

void WriteJson(jsonio::TextWriter& w, const Profile& p) {
  // The key names must stay the same as those in readProfile, or a stored value would not be found
  // again on the next load.
  w.BeginObject()
      .Str("id", p.ID)
      .Str("name", p.Name)
      .Str("server", p.Server)
      .I64("port", p.Port)
      .Str("password", p.Password)
      .Str("method", p.Method)
      .Str("plugin", p.Plugin, true)
      .Str("protocol", p.Protocol, true)
      .Str("sni", p.SNI, true)
      .Flag("insecure", p.Insecure, true)
      .Str("subscriptionId", p.SubscriptionID, true)
      .EndObject();
}

void WriteJson(jsonio::TextWriter& w, const Subscription& s) {
  w.BeginObject()
      .Str("id", s.ID)
      .Str("name", s.Name)
      .Str("url", s.URL)
      .Str("lastSyncAt", s.LastSyncAt, true)
      .I64("nodeCount", s.NodeCount)
      .Str("lastError", s.LastError, true)
      .Flag("autoUpdate", s.AutoUpdate)
      .EndObject();
}

// Settings keys are written in a fixed order and read back by name in readSettings, so a new field
// needs a line in both.
void WriteJson(jsonio::TextWriter& w, const Settings& s) {
  w.BeginObject()
      .Str("activeProfileId", s.ActiveProfileID)
      .I64("localPort", s.LocalPort)
      .I64("httpPort", s.HttpPort)
      .Str("mode", s.Mode)
      .Str("tunDevice", s.TUNDevice)
      .Str("dns", s.DNS)
      .Flag("bypassLAN", s.BypassLAN)
      .EndObject();
}

namespace {
template <class T>
void writeList(jsonio::TextWriter& w, const OptList<T>& l) {
  // An absent list and an empty one stay apart in the text: the first becomes null, the second [].
  // readList turns null back into an absent list.
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : *l) WriteJson(w, x);
  w.EndArray();
}
}  // namespace

void WriteJson(jsonio::TextWriter& w, const OptList<Profile>& l) { writeList(w, l); }
void WriteJson(jsonio::TextWriter& w, const OptList<Subscription>& l) { writeList(w, l); }

// Each Key call must be followed by exactly one value, here a list or an object, before the next
// key.
void WriteJson(jsonio::TextWriter& w, const Store& s) {
  w.BeginObject().Key("profiles");
  writeList(w, s.Profiles);
  w.Key("subscriptions");
  writeList(w, s.Subscriptions);
  w.Key("settings");
  WriteJson(w, s.Settings);
  w.EndObject();
}

namespace {


// Collects the first error of a sequence of reads, as a JSON reader reports one per document.
struct FirstError {
  std::optional<Error> err;
  // The read has already run when its result arrives here, so fields after a bad one are still
  // filled; only the report is limited to the first error.
  void operator()(Result<void> r) {
    if (!r && !err) err = r.error();
  }
  Result<void> done() const {
    if (err) return fail(*err);
    return {};
  }
};

// Fails at once when Reader::Of refuses the value. After that all fields are tried, and p may be
// partly filled when an error comes back, so callers must drop it then.
Result<void> readProfile(const Json& v, Profile& p) {
  auto r = jsonio::Reader::Of(v, "Profile");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("id", p.ID));
  e(r->Str("name", p.Name));
  e(r->Str("server", p.Server));
  e(r->I64("port", p.Port));
  e(r->Str("password", p.Password));
  e(r->Str("method", p.Method));
  e(r->Str("plugin", p.Plugin));
  e(r->Str("protocol", p.Protocol));
  e(r->Str("sni", p.SNI));
  e(r->Bool("insecure", p.Insecure));
  e(r->Str("subscriptionId", p.SubscriptionID));
  return e.done();
}

Result<void> readSubscription(const Json& v, Subscription& s) {
  auto r = jsonio::Reader::Of(v, "Subscription");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("id", s.ID));
  e(r->Str("name", s.Name));
  e(r->Str("url", s.URL));
  e(r->Str("lastSyncAt", s.LastSyncAt));
  e(r->I64("nodeCount", s.NodeCount));
  e(r->Str("lastError", s.LastError));
  e(r->Bool("autoUpdate", s.AutoUpdate));
  return e.done();
}

Result<void> readSettings(const Json& v, Settings& s) {
  auto r = jsonio::Reader::Of(v, "Settings");
  if (!r) return fail(r.error());
  FirstError e;
  e(r->Str("activeProfileId", s.ActiveProfileID));
  e(r->I64("localPort", s.LocalPort));
  e(r->I64("httpPort", s.HttpPort));
  e(r->Str("mode", s.Mode));
  e(r->Str("tunDevice", s.TUNDevice));
  e(r->Str("dns", s.DNS));
  e(r->Bool("bypassLAN", s.BypassLAN));
  return e.done();
}

// Reads the list under key with readOne for each element. A missing key leaves out as the caller
// set it, null makes it absent, and another type than an array fails without touching it.
template <class T, class F>
Result<void> readList(const jsonio::Reader& r, std::string_view key, OptList<T>& out, F readOne) {
  const Json* v = r.Find(key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_array()) return fail(jsonio::typeError(*v, key, "array"));
  std::vector<T> list;
  list.reserve(v->size());
  FirstError e;
  for (const auto& item : *v) {
    T x{};
    // A bad element does not end the loop, and is appended as far as it was read; the error
    // returned below tells the caller to discard the list.
    e(readOne(item, x));
    list.push_back(std::move(x));
  }
  out = std::move(list);
  return e.done();
}
}  // namespace

Result<Profile> ProfileFromJson(const Json& v) {
  Profile p;
  if (auto r = readProfile(v, p); !r) return fail(r.error());
  return p;
}

// Starts from Zero, so the result shows what the JSON held and leaves the choice of defaults to
// the caller.
Result<Settings> SettingsFromJson(const Json& v) {
  Settings s = Settings::Zero();
  if (auto r = readSettings(v, s); !r) return fail(r.error());
  return s;
}

Result<Store> StoreFromJson(const Json& v) {
  Store st;
  // The lists start absent and the settings zeroed, so a document without these keys does not pick
  // up the defaults of a new Store.
  st.Profiles.reset();
  st.Subscriptions.reset();
  st.Settings = Settings::Zero();
  auto r = jsonio::Reader::Of(v, "Store");
  if (!r) return fail(r.error());
  FirstError e;
  e(readList(*r, "profiles", st.Profiles, readProfile));
  e(readList(*r, "subscriptions", st.Subscriptions, readSubscription));
  // Missing settings are no error; they stay zeroed.
  if (const Json* sv = r->Find("settings"); sv != nullptr) e(readSettings(*sv, st.Settings));
  // One error anywhere in the document fails the whole store, so no half-read store is returned.
  if (auto d = e.done(); !d) return fail(d.error());
  return st;
}

}  // namespace velarin::config
