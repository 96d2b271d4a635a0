// The country database, read with libmaxminddb (memory-mapped; lookups are safe from any thread).

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "routing/internal.hpp"
#include "routing/routing.hpp"

namespace velarin::routing {

struct GeoDB::Impl {
  MMDB_s db{};
  ~Impl() { MMDB_close(&db); }
};

GeoDB::GeoDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeoDB::~GeoDB() = default;

Result<std::shared_ptr<GeoDB>> GeoDB::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
  if (rc != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) why += ": " + errnoText(errno);
    return fail("open " + path + ": " + why);
  }
  return std::shared_ptr<GeoDB>(new GeoDB(std::move(impl)));
}

std::string GeoDB::Country(std::string_view ip) const {
  std::array<std::uint8_t, 16> b;
  bool v6 = false;
  if (!ParseIP(ip, b, v6)) return {};
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, b.data(), 16);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, b.data(), 4);
  }
  int err = 0;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&impl_->db, reinterpret_cast<sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !res.found_entry) return {};
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  std::string out(data.utf8_string, data.data_size);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace velarin::routing
