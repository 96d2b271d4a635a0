// Downloading a subscription: one libcurl handle per Fetch, reused for each user agent.

#include <curl/curl.h>

#include <fmt/format.h>

#include <mutex>

#include "subscription/subscription.hpp"
#include "subscription/subscription_internal.hpp"
#include "uri/uri.hpp"

namespace velarin::subscription {

class HTTPClient {
 public:
  HTTPClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h_ = curl_easy_init();
  }
  ~HTTPClient() {
    if (h_) curl_easy_cleanup(h_);
  }
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Response {
    long status = 0;
    std::string body;
  };

  Result<Response> Get(const std::string& url, std::string_view userAgent) {
    if (!h_) return fail("unable to create http request");
    curl_easy_reset(h_);
    Sink sink;
    // Address space only: pages are touched as the body arrives, and the body never moves.
    sink.body.reserve(kMaxBody);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string ua(userAgent);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    if (!headers) return fail("unable to create http request");
    bool ok = curl_easy_setopt(h_, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_USERAGENT, ua.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    // The whole request, body included, within 30 seconds.
    ok = ok && curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK;
    // Never through a proxy named by the environment.
    ok = ok && curl_easy_setopt(h_, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Sink::write) == CURLE_OK;
    ok = ok && curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    if (!ok) {
      curl_slist_free_all(headers);
      return fail("unable to create http request");
    }
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(headers);
    // Stopping at the size limit ends the transfer with a write error; the body so far stands.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return fail(wrap("fetch subscription", Error(why)));
    }
    Response r;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(sink.body);
    return r;
  }

 private:
  struct Sink {
    std::string body;
    bool full = false;
    static size_t write(char* data, size_t size, size_t n, void* self) {
      auto* s = static_cast<Sink*>(self);
      size_t len = size * n;
      size_t room = kMaxBody - s->body.size();
      if (len > room) {
        s->body.append(data, room);
        s->full = true;
        return 0;
      }
      s->body.append(data, len);
      return len;
    }
  };

  CURL* h_ = nullptr;
};

Result<std::vector<config::Profile>> fetchWithUA(HTTPClient& client, const std::string& url,
                                                 std::string_view userAgent) {
  auto r = client.Get(url, userAgent);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299) return fail(fmt::format("subscription http {}", r->status));
  if (uri::TrimSpace(r->body).empty()) return fail("empty subscription body");
  return ParseBody(r->body);
}

Result<std::vector<config::Profile>> Fetch(std::string_view url) {
  auto normalized = NormalizeURL(url);
  if (!normalized) return fail(normalized.error());
  HTTPClient client;
  std::optional<Error> last;
  for (const char* ua : kUserAgents) {
    auto list = fetchWithUA(client, *normalized, ua);
    if (!list) {
      last = list.error();
      continue;
    }
    if (!list->empty()) return list;
  }
  if (last) return fail(*last);
  return std::vector<config::Profile>{};
}

}  // namespace velarin::subscription
