#include "atomicfile/atomicfile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velarin::atomicfile {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "atomicfile-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
};

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A plain write keeps the mode of the file it replaces; a private one always leaves 0600; both
// leave no temporary file behind, and a failed one keeps the old content.
TEST(Write, ModesContentAndFailure) {
  Dir d;
  auto f = d.path / "a.json";
  ASSERT_TRUE(Write(f.string(), "one"));
  EXPECT_EQ(modeOf(f), 0600u);
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(Write(f.string(), [](const std::function<void(std::string_view)>& put) {
    put("tw");
    put("o");
  }));
  EXPECT_EQ(modeOf(f), 0644u);
  EXPECT_EQ(*Read(f.string()), "two");
  ASSERT_TRUE(WritePrivate(f.string(), "three"));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(*Read(f.string()), "three");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);

  // A parent that is a file fails for root too.
  auto blocked = (f / "b.json").string();
  auto r = Write(blocked, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create " + f.string() + "/.b.json.tmp-")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(": Not a directory")) << r.error().message;
  EXPECT_EQ(*Read(f.string()), "three");
  auto m = MakeDirs(f / "sub");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "mkdir " + (f / "sub").string() + ": Not a directory");
  EXPECT_EQ(Read((d.path / "none").string()).error().message,
            "open " + (d.path / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace velarin::atomicfile
