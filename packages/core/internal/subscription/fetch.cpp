// Downloading a subscription: one libcurl handle per Fetch, reused for each user agent.

#include <curl/curl.h>

#include <fmt/format.h>

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "subscription/subscription.hpp"
#include "subscription/subscription_internal.hpp"
#include "uri/uri.hpp"

namespace velarin::subscription {

// libcurl is loaded when the first subscription is fetched, not at start: it brings GnuTLS,
// Kerberos, LDAP and more with it, several MiB that an idle daemon has no use for.
struct CurlAPI {
  // The types come from the curl header through decltype, which is never evaluated, so naming the
  // functions here creates no link-time dependency on libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why loading failed; empty when usable

  // The function-local static runs load() once, even when several threads arrive together. A
  // failed load is kept as well: later calls get the same error text and do not try again.
  static const CurlAPI& Get() {
    static const CurlAPI api = load();
    return api;
  }

 private:
  static CurlAPI load() {
    CurlAPI a;
#ifdef __APPLE__
    const char* name = "libcurl.4.dylib";
#else
    const char* name = "libcurl.so.4";
#endif
    // RTLD_NOW makes unresolved symbols fail here instead of at the first call, and RTLD_LOCAL
    // keeps libcurl's symbols out of the lookup of libraries loaded later.
    void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.error = std::string("load libcurl: ") + (why ? why : name);
      return a;
    }
    bool ok = true;
    // fn is a reference, so its reference must be stripped before decltype gives a pointer type
    // that the dlsym result can be cast to. ok latches: one missing symbol makes the whole table
    // unusable.
    auto sym = [&](auto& fn, const char* symbol) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
      ok = ok && fn != nullptr;
    };
    sym(a.global_init, "curl_global_init");
    sym(a.easy_init, "curl_easy_init");
    sym(a.easy_cleanup, "curl_easy_cleanup");
    sym(a.easy_reset, "curl_easy_reset");
    sym(a.easy_setopt, "curl_easy_setopt");
    sym(a.easy_perform, "curl_easy_perform");
    sym(a.easy_getinfo, "curl_easy_getinfo");
    sym(a.easy_strerror, "curl_easy_strerror");
    sym(a.slist_append, "curl_slist_append");
    sym(a.slist_free_all, "curl_slist_free_all");
    // global_init may only be called through a complete table. Because it runs inside load(), it
    // precedes any easy_init made through Get().
    if (!ok) a.error = "load libcurl: missing symbols";
    else a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }
};

// Owns one easy handle for its lifetime, which is why copying is deleted: two owners would clean
// up the same handle. A handle must not be used by two threads at once, so neither may a client.
class HTTPClient {
 public:
  HTTPClient() : c_(CurlAPI::Get()) {
    // When loading failed the pointers may be null, so h_ stays null and Get() reports the stored
    // error.
    if (c_.error.empty()) h_ = c_.easy_init();
  }
  ~HTTPClient() {
    if (h_) c_.easy_cleanup(h_);
  }
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    long status = 0;
    std::string body;
    std::string userInfo, updateInterval;  // headers of the last answer (after redirects)
  };

  // Any completed HTTP exchange counts as success here, a 404 included; callers check status
  // themselves. Errors mean that no usable answer arrived.
  Result<Response> Get(const std::string& url, std::string_view userAgent) {
    if (!c_.error.empty()) return fail(c_.error);
    if (!h_) return fail("unable to create http request");
    // Drops every option of the previous call, including pointers to that call's locals, but keeps
    // live connections, so the next user agent can reuse one.
    c_.easy_reset(h_);
    Sink sink;
    // Address space only: pages are touched as the body arrives, and the body never moves.
    sink.body.reserve(kMaxBody);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string ua(userAgent);
    // libcurl does not copy this list, so it has to live until easy_perform returns; both exits
    // below free it.
    curl_slist* headers = c_.slist_append(nullptr, "Accept: */*");
    if (!headers) return fail("unable to create http request");
    // The first option that is refused skips the rest, and the request is not sent. A libcurl that
    // does not know one of the options therefore gives an error, not a transfer without that
    // restriction.
    bool ok = c_.easy_setopt(h_, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_USERAGENT, ua.c_str()) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    // The whole request, body included, within 30 seconds.
    ok = ok && c_.easy_setopt(h_, CURLOPT_TIMEOUT, 30L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // The limit for the first URL and the one for redirect targets are separate options; this one
    // keeps a redirect from leading to another scheme.
    ok = ok && c_.easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // libcurl unpacks the answer before calling Sink::write, so kMaxBody limits the decompressed
    // size.
    ok = ok && c_.easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK;
    // Never through a proxy named by the environment.
    ok = ok && c_.easy_setopt(h_, CURLOPT_PROXY, "") == CURLE_OK;
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
    // several threads.
    ok = ok && c_.easy_setopt(h_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Sink::write) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Sink::header) == CURLE_OK;
    ok = ok && c_.easy_setopt(h_, CURLOPT_HEADERDATA, &sink) == CURLE_OK;
    if (!ok) {
      c_.slist_free_all(headers);
      return fail("unable to create http request");
    }
    CURLcode rc = c_.easy_perform(h_);
    c_.slist_free_all(headers);
    // Stopping at the size limit ends the transfer with a write error; the body so far stands.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
      // errbuf stays empty when libcurl has no detail to add; the general text for the code is
      // used then.
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(c_.easy_strerror(rc));
      return fail(wrap("fetch subscription", Error(why)));
    }
    Response r;
    c_.easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(sink.body);
    r.userInfo = std::move(sink.userInfo);
    r.updateInterval = std::move(sink.updateInterval);
    return r;
  }

 private:
  struct Sink {
    std::string body;
    bool full = false;
    std::string userInfo, updateInterval;
    // Called once per header line of every answer, redirects included: a status line starts
    // the next answer, so only the final one's headers stay.
    static size_t header(char* data, size_t size, size_t n, void* self) {
      auto* s = static_cast<Sink*>(self);
      std::string_view line(data, size * n);
      if (line.starts_with("HTTP/")) {
        s->userInfo.clear();
        s->updateInterval.clear();
        return size * n;
      }
      // The blank line that ends the headers has no colon. It still has to be reported as
      // consumed, since any other count aborts the transfer.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return size * n;
      std::string name(uri::TrimSpace(line.substr(0, colon)));
      // Header names are case-insensitive, so they are lowered before comparing: 'S' (83) becomes
      // 's' (115).
      for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      std::string_view value = uri::TrimSpace(line.substr(colon + 1));
      if (name == "subscription-userinfo") s->userInfo = std::string(value.substr(0, 1024));
      if (name == "profile-update-interval") s->updateInterval = std::string(value.substr(0, 64));
      return size * n;
    }
    static size_t write(char* data, size_t size, size_t n, void* self) {
      auto* s = static_cast<Sink*>(self);
      size_t len = size * n;
      size_t room = kMaxBody - s->body.size();
      // With 10 bytes of room and a chunk of 16, 10 are kept, full is set and the 0 returned makes
      // libcurl stop. A body of exactly kMaxBody fits and leaves full unset. The body never
      // exceeds the limit, so the subtraction for room cannot wrap.
      if (len > room) {
        s->body.append(data, room);
        s->full = true;
        return 0;
      }
      s->body.append(data, len);
      return len;
    }
  };

  const CurlAPI& c_;
  CURL* h_ = nullptr;
};

// One attempt with one user agent. A non-2xx status, a blank body or a parse failure is an error,
// while a body that parses to no nodes is a success with empty profiles, which FetchWithRouting
// treats differently.
Result<Fetched> fetchWithUA(HTTPClient& client, const std::string& url, std::string_view userAgent) {
  auto r = client.Get(url, userAgent);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(fmt::format("subscription http {}", r->status));
  if (uri::TrimSpace(r->body).empty()) return fail("empty subscription body");
  auto profiles = ParseBody(r->body);
  if (!profiles) return fail(profiles.error());
  return Fetched{std::move(*profiles), ReadClashRouting(r->body), ParseUserInfo(r->userInfo),
                 ParseUpdateInterval(r->updateInterval)};
}

// Tries the agents in order and stops at the first answer with nodes. If none has any, the latest
// error wins over empty answers: a 403 for the first agent followed by empty lists reports the
// 403. Only when every attempt succeeded without nodes is the result an empty Fetched.
Result<Fetched> FetchWithRouting(std::string_view url) {
  auto normalized = NormalizeURL(url);
  if (!normalized) return fail(normalized.error());
  HTTPClient client;
  std::optional<Error> last;
  for (const char* ua : kUserAgents) {
    auto got = fetchWithUA(client, *normalized, ua);
    if (!got) {
      last = got.error();
      continue;
    }
    // Only the answer whose nodes are taken speaks for the account.
    if (!got->profiles.empty()) return got;
  }
  if (last) return fail(*last);
  return Fetched{};
}

Result<std::vector<config::Profile>> Fetch(std::string_view url) {
  auto got = FetchWithRouting(url);
  if (!got) return fail(got.error());
  return std::move(got->profiles);
}

Result<std::string> FetchText(std::string_view url) {
  auto u = uri::Parse(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostport.empty())
    return fail("not an http(s) url: " + std::string(url));
  HTTPClient client;
  auto r = client.Get(std::string(url), kUserAgents[0]);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(fmt::format("http {}", r->status));
  return std::move(r->body);
}

}  // namespace velarin::subscription
