// FUZZ_DEPS: sysproxy privilege errors
// Every value placed into a system command line must come back from the shell unchanged and
// never open a way out of its word; the parsers of the system tools' output must take anything.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sysproxy/sysproxy.hpp"

namespace {

// Characters a shell reads as themselves wherever they stand.
bool plainChar(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || std::string_view("_-.,/:@%+").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads one word the way a POSIX shell does, for the forms shellQuote writes: bare characters,
// '...' (everything literal) and "..." holding only apostrophes. Anything else is a failure.
bool shellWord(std::string_view s, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view inner = s.substr(i + 1, end - i - 1);
      if (inner.find_first_not_of('\'') != std::string_view::npos) return false;
      out.append(inner);
      i = end + 1;
    } else {
      if (!plainChar(static_cast<unsigned char>(c))) return false;
      out += c;
      ++i;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string quoted = velarin::sysproxy::shellQuote(in);
  std::string back;
  if (!shellWord(quoted, back) || back != in) std::abort();

  using velarin::privilege::Platform;
  for (Platform p : {Platform::Darwin, Platform::Linux}) {
    (void)velarin::sysproxy::routeField(p, in, "gateway");
    (void)velarin::sysproxy::routeField(p, in, "interface");
  }
  auto nl = in.find('\n');
  (void)velarin::sysproxy::serviceForDevice(in, nl == std::string_view::npos ? in : in.substr(0, nl));
  return 0;
}
