// Clash-style YAML read as a stream of parser events, so that a large document never becomes a
// node tree: only the proxies list is looked at, each entry converted as soon as it ends.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <system_error>
#include <thread>
#include <map>
#include <streambuf>
#include <unordered_set>

#include "subscription/subscription_internal.hpp"
#include "uri/uri.hpp"

namespace velarin::subscription {
namespace {

// Reads a string in place, without copying it into a stringstream.
struct MemoryBuf : std::streambuf {
  explicit MemoryBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

struct YAMLError {
  std::string message;
};

// Alias expansion is bounded so that a small document cannot unfold into a huge one.
constexpr size_t kMaxReplayedEvents = 4'000'000;

enum class Kind { Null, Scalar, Map, Seq };

struct Event {
  enum Type { Null, Alias, Scalar, SeqStart, SeqEnd, MapStart, MapEnd } type;
  std::string tag;
  std::string value;
  YAML::anchor_t alias = 0;
};

bool isNullScalar(const std::string& tag, const std::string& v) {
  return tag == "?" && (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL");
}

// A scalar written in quotes, or tagged as a string, is text whatever it looks like.
bool isTextTagged(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

std::optional<int64_t> yamlInt(const std::string& tag, const std::string& v) {
  if (isTextTagged(tag)) return std::nullopt;
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x")) base = 16, s.remove_prefix(2);
  else if (s.starts_with("0o")) base = 8, s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    if (out > (INT64_MAX - d) / base) return std::nullopt;
    out = out * base + d;
  }
  return neg ? -out : out;
}

std::optional<bool> yamlBool(const std::string& tag, const std::string& v) {
  if (isTextTagged(tag)) return std::nullopt;
  static const std::unordered_set<std::string> yes = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::unordered_set<std::string> no = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.contains(v)) return true;
  if (no.contains(v)) return false;
  return std::nullopt;
}

enum Field : unsigned { fName = 1, fType = 2, fServer = 4, fPort = 8, fPassword = 16, fCipher = 32,
                        fMethod = 64, fSNI = 128, fSkip = 256, fUDP = 512 };

const std::map<std::string, Field, std::less<>> kFields = {
    {"name", fName}, {"type", fType}, {"server", fServer}, {"port", fPort},
    {"password", fPassword}, {"cipher", fCipher}, {"method", fMethod}, {"sni", fSNI},
    {"skip-cert-verify", fSkip}, {"udp", fUDP}};

class Reader : public YAML::EventHandler {
 public:
  // everyEntry: every entry is kept as it comes, a rejected one as nullopt and duplicates
  // included, for the caller to merge pieces of one list.
  explicit Reader(bool everyEntry = false) : everyEntry_(everyEntry) {}

  std::vector<config::Profile> profiles;
  std::vector<std::optional<config::Profile>> entries;
  std::vector<int> entryLines;    // line of every proxies entry, in everyEntry mode
  std::vector<int> rootKeyLines;  // line of every top-level key, in everyEntry mode
  bool sawProxies() const { return sawProxies_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    mark_ = m;
    record({Event::Null, "", "", 0});
    remember(anchor, {Event::Null, "", "", 0});
    node(Kind::Null, "", "");
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    mark_ = m;
    record({Event::Alias, "", "", anchor});
    replay(anchor);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    mark_ = m;
    record({Event::Scalar, tag, value, 0});
    remember(anchor, {Event::Scalar, tag, value, 0});
    if (isNullScalar(tag, value)) node(Kind::Null, tag, value);
    else node(Kind::Scalar, tag, value);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    mark_ = m;
    Event e{Event::SeqStart, tag, "", 0};
    record(e);
    startRecording(anchor, e);
    node(Kind::Seq, tag, "");
  }
  void OnSequenceEnd() override {
    record({Event::SeqEnd, "", "", 0});
    endRecording();
    end();
  }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    mark_ = m;
    Event e{Event::MapStart, tag, "", 0};
    record(e);
    startRecording(anchor, e);
    node(Kind::Map, tag, "");
  }
  void OnMapEnd() override {
    record({Event::MapEnd, "", "", 0});
    endRecording();
    end();
  }

 private:
  enum class Ctx { Root, Proxies, Proxy, MergeList, Skip };
  struct Frame {
    Ctx ctx;
    bool expectKey = true;
    std::string key;
    bool merge = false;  // a "<<" source: fills only fields not yet set
  };

  [[noreturn]] void error(std::string_view what) {
    throw YAMLError{fmt::format("yaml: line {}: {}", mark_.line + 1, what)};
  }

  // --- anchors: an anchored node's events are kept and replayed for each alias ---
  struct Recording {
    YAML::anchor_t anchor;
    std::vector<Event> events;
    int depth = 0;
  };
  void record(const Event& e) {
    if (replaying_) return;  // replayed events are recorded as the alias that caused them
    for (auto& r : recordings_) {
      r.events.push_back(e);
      if (e.type == Event::SeqStart || e.type == Event::MapStart) ++r.depth;
      if (e.type == Event::SeqEnd || e.type == Event::MapEnd) --r.depth;
    }
  }
  void remember(YAML::anchor_t anchor, Event e) {
    if (anchor && !replaying_) anchors_[anchor] = {std::move(e)};
  }
  void startRecording(YAML::anchor_t anchor, const Event& start) {
    if (anchor && !replaying_) recordings_.push_back({anchor, {start}, 1});
  }
  void endRecording() {
    if (replaying_) return;
    while (!recordings_.empty() && recordings_.back().depth == 0) {
      anchors_[recordings_.back().anchor] = std::move(recordings_.back().events);
      recordings_.pop_back();
    }
  }
  void replay(YAML::anchor_t anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) error("unknown anchor referenced");
    bool outer = replaying_;
    replaying_ = true;
    const std::vector<Event> events = it->second;  // a copy: replay may add anchors
    for (const Event& e : events) {
      if (++replayed_ > kMaxReplayedEvents) error("document contains excessive aliasing");
      switch (e.type) {
        case Event::Null: node(Kind::Null, "", ""); break;
        case Event::Alias: replay(e.alias); break;
        case Event::Scalar:
          if (isNullScalar(e.tag, e.value)) node(Kind::Null, e.tag, e.value);
          else node(Kind::Scalar, e.tag, e.value);
          break;
        case Event::SeqStart: node(Kind::Seq, e.tag, ""); break;
        case Event::MapStart: node(Kind::Map, e.tag, ""); break;
        case Event::SeqEnd:
        case Event::MapEnd: end(); break;
      }
    }
    replaying_ = outer;
  }

  // --- the document's shape ---
  void push(Ctx c, bool merge = false) { stack_.push_back({c, true, {}, merge}); }

  void node(Kind k, const std::string& tag, const std::string& value) {
    if (stack_.empty()) return root(k);
    Frame& f = stack_.back();
    switch (f.ctx) {
      case Ctx::Skip:
        if (k == Kind::Map || k == Kind::Seq) push(Ctx::Skip);
        return;
      case Ctx::Root:
      case Ctx::Proxy:
        if (f.expectKey) {
          if (k == Kind::Map || k == Kind::Seq) error("mapping keys must be scalars");
          if (everyEntry_ && f.ctx == Ctx::Root && stack_.size() == 1) rootKeyLines.push_back(mark_.line);
          f.key = value;
          f.expectKey = false;
          return;
        }
        f.expectKey = true;
        return f.ctx == Ctx::Root ? rootValue(k, f.key) : proxyValue(k, tag, value);
      case Ctx::Proxies:
        if (everyEntry_) {
          entryLines.push_back(mark_.line);
          if (k == Kind::Null) entries.emplace_back();
        }
        if (k == Kind::Map) {
          cur_ = Entry{};
          push(Ctx::Proxy);
        } else if (k != Kind::Null) {
          error("cannot unmarshal a proxies entry that is not a mapping");
        }
        return;
      case Ctx::MergeList:
        if (k != Kind::Map) error("map merge requires a mapping or a list of mappings");
        push(Ctx::Proxy, true);
        return;
    }
  }

  void root(Kind k) {
    if (k == Kind::Map) return push(Ctx::Root);
    if (k != Kind::Null) error("cannot unmarshal the document: not a mapping");
  }

  void rootValue(Kind k, const std::string& key) {
    if (key == "proxies") {
      if (sawProxies_) error("mapping key \"proxies\" already defined");
      sawProxies_ = true;
      if (k == Kind::Seq) return push(Ctx::Proxies);
      if (k != Kind::Null) error("cannot unmarshal proxies: not a list");
      return;
    }
    if (k == Kind::Map || k == Kind::Seq) push(Ctx::Skip);
  }

  void proxyValue(Kind k, const std::string& tag, const std::string& value) {
    const std::string& key = stack_.back().key;
    bool merge = stack_.back().merge;
    if (key == "<<") {
      if (k == Kind::Map) return push(Ctx::Proxy, true);
      if (k == Kind::Seq) return push(Ctx::MergeList, true);
      if (k == Kind::Null) return;
      error("map merge requires a mapping or a list of mappings");
    }
    auto it = kFields.find(key);
    if (it == kFields.end()) {
      if (k == Kind::Map || k == Kind::Seq) push(Ctx::Skip);
      return;
    }
    Field field = it->second;
    if (k == Kind::Map || k == Kind::Seq) error(fmt::format("cannot unmarshal a collection into {}", key));
    if (merge && (cur_.set & field)) return;
    if (!merge && (cur_.written & field)) error(fmt::format("mapping key \"{}\" already defined", key));
    cur_.set |= field;
    if (!merge) cur_.written |= field;
    if (k == Kind::Null) return;
    ClashProxy& p = cur_.proxy;
    switch (field) {
      case fName: p.name = value; break;
      case fType: p.type = value; break;
      case fServer: p.server = value; break;
      case fPassword: p.password = value; break;
      case fCipher: p.cipher = value; break;
      case fMethod: p.method = value; break;
      case fSNI: p.sni = value; break;
      case fPort: {
        auto v = yamlInt(tag, value);
        if (!v) error(fmt::format("cannot unmarshal `{}` into port (an integer)", value));
        p.port = *v;
        break;
      }
      case fSkip:
      case fUDP: {
        auto v = yamlBool(tag, value);
        if (!v) error(fmt::format("cannot unmarshal `{}` into {} (a bool)", value, key));
        (field == fSkip ? p.skipCertVerify : p.udp) = *v;
        break;
      }
    }
  }

  void end() {
    if (stack_.empty()) return;
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.ctx == Ctx::Proxy && !f.merge) finishEntry();
  }

  void finishEntry() {
    auto prof = clashProxyToProfile(cur_.proxy);
    if (everyEntry_) {
      entries.push_back(std::move(prof));
      return;
    }
    if (!prof) return;
    if (!seen_.insert(profileKey(*prof)).second) return;
    profiles.push_back(std::move(*prof));
  }

  YAML::Mark mark_;
  std::vector<Frame> stack_;
  // The proxies entry being read; merge sources fill only the fields it has not set.
  struct Entry {
    ClashProxy proxy;
    unsigned set = 0;      // fields set, written or merged
    unsigned written = 0;  // fields written in the entry itself
  } cur_;
  std::unordered_set<std::string> seen_;
  bool sawProxies_ = false;
  bool everyEntry_;

  std::map<YAML::anchor_t, std::vector<Event>> anchors_;
  std::vector<Recording> recordings_;
  bool replaying_ = false;
  size_t replayed_ = 0;
};

}  // namespace

std::optional<config::Profile> clashProxyToProfile(const ClashProxy& p) {
  std::string type = uri::ASCIILower(p.type);
  config::Profile out;
  auto nameOr = [&] { return p.name.empty() ? fmt::format("{}:{}", p.server, p.port) : p.name; };
  if (type == "anytls") {
    if (p.server.empty() || p.port <= 0 || p.password.empty()) return std::nullopt;
    out.Protocol = config::kProtocolAnyTLS;
    out.Method = config::kProtocolAnyTLS;
    out.SNI = p.sni;
    out.Insecure = p.skipCertVerify;
  } else if (type == "ss" || type == "shadowsocks") {
    const std::string& method = p.cipher.empty() ? p.method : p.cipher;
    if (p.server.empty() || p.port <= 0 || p.password.empty() || method.empty()) return std::nullopt;
    out.Protocol = config::kProtocolShadowsocks;
    out.Method = uri::ASCIIUpper(method);
  } else {
    return std::nullopt;
  }
  out.Name = nameOr();
  out.Server = p.server;
  out.Port = p.port;
  out.Password = p.password;
  return out;
}

namespace {

Result<Reader> readYAML(std::string_view text, bool everyEntry) {
  Reader reader(everyEntry);
  try {
    MemoryBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    parser.HandleNextDocument(reader);
  } catch (const YAMLError& e) {
    return fail(e.message);
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return fail(fmt::format("yaml: {}", e.what()));
  }
  return reader;
}

struct Line {
  size_t begin, end;  // [begin, end) without the line break
};

std::vector<Line> lines(std::string_view t) {
  std::vector<Line> out;
  size_t b = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\n') continue;
    size_t e = i > b && t[i - 1] == '\r' ? i - 1 : i;
    out.push_back({b, e});
    b = i + 1;
  }
  if (b < t.size()) out.push_back({b, t.size()});
  return out;
}

size_t indentOf(std::string_view l) {
  size_t n = 0;
  while (n < l.size() && l[n] == ' ') ++n;
  return n;
}

bool blankOrComment(std::string_view l) {
  size_t n = indentOf(l);
  return n == l.size() || l[n] == '#';
}

bool isProxiesKey(std::string_view l) {
  if (!l.starts_with("proxies:")) return false;
  std::string_view rest = l.substr(8);
  size_t n = indentOf(rest);
  return n == rest.size() || (n > 0 && rest[n] == '#');
}

}  // namespace

std::optional<Result<std::vector<config::Profile>>> parseClashYAMLParallel(std::string_view text, size_t chunks) {
  // The common layout only: one top-level "proxies:" key holding a block list whose entries
  // start with "- " at one indentation, no anchors or aliases in it, one plain document.
  // Anything else, or any piece that fails, is left to the whole-document reader.
  if (chunks < 2) return std::nullopt;
  std::vector<Line> ls = lines(text);
  auto at = [&](const Line& l) { return text.substr(l.begin, l.end - l.begin); };
  size_t key = ls.size();
  for (size_t i = 0; i < ls.size(); ++i) {
    std::string_view l = at(ls[i]);
    if (l.starts_with('%') || l.starts_with("---") || l.starts_with("...") || l.starts_with('\t')) return std::nullopt;
    if (isProxiesKey(l)) {
      if (key != ls.size()) return std::nullopt;
      key = i;
    }
  }
  if (key == ls.size()) return std::nullopt;

  size_t first = key + 1;
  while (first < ls.size() && blankOrComment(at(ls[first]))) ++first;
  if (first == ls.size()) return std::nullopt;
  std::string_view fl = at(ls[first]);
  size_t ind = indentOf(fl);
  auto entryStart = [&](std::string_view l) {
    return indentOf(l) == ind && l.size() > ind && l[ind] == '-' && (l.size() == ind + 1 || l[ind + 1] == ' ');
  };
  if (!entryStart(fl)) return std::nullopt;

  std::vector<size_t> starts;  // line index of every entry
  size_t end = first;          // first line after the list
  for (; end < ls.size(); ++end) {
    std::string_view l = at(ls[end]);
    if (entryStart(l)) {
      starts.push_back(end);
      continue;
    }
    if (blankOrComment(l)) continue;
    size_t n = indentOf(l);
    if (n > ind) continue;
    if (n == 0 && l[0] != '-') break;  // the next top-level key
    return std::nullopt;
  }
  size_t listBegin = ls[first].begin;
  size_t listEnd = end < ls.size() ? ls[end].begin : text.size();
  std::string_view list = text.substr(listBegin, listEnd - listBegin);
  if (list.find_first_of("&*") != std::string_view::npos) return std::nullopt;
  if (starts.size() < chunks) return std::nullopt;

  // Pieces of whole entries, about the same size, each read as a document of its own: the key,
  // its entries, and the line that follows them in the whole document (the next entry's first
  // line, read and dropped, or the next top-level key), so that the reader sees each piece end
  // the way it ends in the whole document.
  std::vector<std::string> pieces;
  struct Expect {
    std::vector<int> entryLines;  // where the piece's reader must see entries begin
    int keyLine = -1;             // where it must see the next top-level key, or -1
    bool extraEntry = false;      // the last entry seen is the next piece's first
  };
  std::vector<Expect> expect;
  size_t per = (starts.size() + chunks - 1) / chunks;
  auto lineText = [&](size_t i) {  // with its own line break, if it has one
    size_t e = i + 1 < ls.size() ? ls[i + 1].begin : text.size();
    return text.substr(ls[i].begin, e - ls[i].begin);
  };
  for (size_t i = 0; i < starts.size(); i += per) {
    bool last = i + per >= starts.size();
    size_t b = ls[starts[i]].begin;
    size_t e = last ? listEnd : ls[starts[i + per]].begin;
    size_t next = last ? end : starts[i + per];
    std::string piece = "proxies:\n";
    piece.append(text.substr(b, e - b));
    if (next < ls.size()) piece.append(lineText(next));
    pieces.push_back(std::move(piece));
    // Line numbers within the piece: its first entry is on line 1.
    Expect x;
    auto local = [&](size_t line) { return static_cast<int>(line - starts[i] + 1); };
    for (size_t k = i; k < std::min(i + per, starts.size()); ++k) x.entryLines.push_back(local(starts[k]));
    if (!last) {
      x.entryLines.push_back(local(next));
      x.extraEntry = true;
    } else if (next < ls.size()) {
      x.keyLine = local(next);
    }
    expect.push_back(std::move(x));
  }
  // The rest of the document must read on its own, with the key left empty.
  std::string rest(text.substr(0, listBegin));
  rest.append(text.substr(listEnd));

  std::vector<Result<Reader>> results;
  for (size_t i = 0; i <= pieces.size(); ++i) results.emplace_back(fail(""));
  try {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < pieces.size(); ++i)
      workers.emplace_back([&, i] { results[i] = readYAML(pieces[i], true); });
    results.back() = readYAML(rest, false);
  } catch (const std::system_error&) {
    return std::nullopt;  // no threads to be had
  }
  // The key must still be the document's own proxies key once its list is taken out.
  const auto& restRead = results.back();
  if (!restRead || !restRead->profiles.empty() || !restRead->sawProxies()) return std::nullopt;
  pieces = {};
  size_t total = 0;
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    if (!results[i]) return std::nullopt;
    // The piece must have been read the way the whole document reads those lines: entries
    // beginning exactly on the lines found above, and the list ending where it ends there.
    Reader& rd = *results[i];
    if (rd.entryLines != expect[i].entryLines || rd.entries.size() != rd.entryLines.size()) return std::nullopt;
    if (expect[i].keyLine >= 0 && std::find(rd.rootKeyLines.begin(), rd.rootKeyLines.end(), expect[i].keyLine) ==
                                      rd.rootKeyLines.end())
      return std::nullopt;
    if (expect[i].extraEntry) rd.entries.pop_back();
    total += rd.entries.size();
  }
  // Straight from the pieces into one list, each piece let go once taken: the nodes are never
  // held twice over.
  std::vector<config::Profile> out;
  out.reserve(total);
  Seen seen(total);
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    for (auto& p : results[i]->entries)
      if (p && seen.First(*p, out, out.size())) out.push_back(std::move(*p));
    results[i]->entries = {};
  }
  if (out.empty()) return Result<std::vector<config::Profile>>(fail("clash yaml has no supported proxies"));
  return Result<std::vector<config::Profile>>(std::move(out));
}

Result<std::vector<config::Profile>> parseClashYAMLSequential(std::string_view text) {
  auto r = readYAML(text, false);
  if (!r) return fail(r.error());
  if (r->profiles.empty()) return fail("clash yaml has no supported proxies");
  return std::move(r->profiles);
}

Result<std::vector<config::Profile>> parseClashYAML(std::string_view text) {
  // Large documents are read in pieces on several threads: the YAML reader is the slow part.
  if (text.size() >= 256 * 1024) {
    size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    if (auto r = parseClashYAMLParallel(text, n)) return std::move(*r);
  }
  return parseClashYAMLSequential(text);
}

}  // namespace velarin::subscription
