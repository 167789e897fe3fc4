// What a small file's reader makes of what it finds at the name: only a regular file
// within the limit is read, and nothing else blocks it or is read at all.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/small_file.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(SmallFile, OnlyARegularFileWithinTheLimitIsRead) {
  using Case = SmallFile::Case;
  const testing_support::TempDir folder;
  const auto path = folder.path() / "file";
  // Returns a function that writes the file later, when its case runs. It keeps its own copy of
  // the contents because the parameter is gone by then.
  const auto text = [&](const std::string& contents) { return [&, contents] { std::ofstream(path) << contents; }; };
  const struct {
    const char* what;
    std::function<void()> make;
    Case kind;
    // The expected reason for a refused case, otherwise the expected contents, which are empty
    // when the file is missing.
    const char* contentsOrReason;
  } cases[] = {
      {"nothing", [] {}, Case::missing, ""},
      {"a dangling link", [&] { fs::create_symlink(folder.path() / "gone", path); }, Case::missing, ""},
      {"an empty file", text(""), Case::read, ""},
      {"a file at the limit", text("12345678"), Case::read, "12345678"},
      {"a link to a file", [&] {
         std::ofstream(folder.path() / "target") << "linked";
         fs::create_symlink(folder.path() / "target", path);
       }, Case::read, "linked"},
      {"a file past the limit", text("123456789"), Case::refused, "holds 9 bytes, more than 8"},
      {"a folder", [&] { fs::create_directory(path); }, Case::refused, "is a folder"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, Case::refused, "is a FIFO"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", path); }, Case::refused, "is a device"},
  };
  for (const auto& [what, make, kind, contentsOrReason] : cases) {
    SCOPED_TRACE(what);
    // Each case starts with nothing at the name. This removes a link itself and not what it points
    // to, and does not mind if nothing is there.
    fs::remove_all(path);
    make();
    // With a limit of 8, "12345678" is still read and "123456789" is refused.
    const auto file = readSmallFile(path, 8);
    EXPECT_EQ(file.kind, kind);
    EXPECT_EQ(kind == Case::refused ? file.reason : file.contents, contentsOrReason);
  }
}

}  // namespace
}  // namespace platform
