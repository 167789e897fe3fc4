#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, ByteView contents, mode_t mode) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp makes the file for its owner alone; fchmod then sets the mode asked for, which
  // the umask does not touch, before anything is in the file.
  const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) fail(errno, "cannot create a file beside", path);
  const std::string temporary(name.data());
  auto abandon = [&](const char* what) {
    const int error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    fail(error, what, path);
  };
  if (::fchmod(descriptor, mode) != 0) abandon("cannot set the mode of");
  std::size_t written = 0;
  while (written < contents.size()) {
    const auto count = ::write(descriptor, contents.data() + written, contents.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) abandon("cannot write");
    written += static_cast<std::size_t>(count);
  }
  // Without the flush a crash soon after the rename could leave an empty file in place of
  // both the old content and the new.
  if (::fdatasync(descriptor) != 0) abandon("cannot write");
  if (::close(descriptor) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot write", path);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot replace", path);
  }
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return;
  if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && std::filesystem::is_directory(path, error)) return;
    fail(errno, "cannot create the folder", path);
  }
  // mkdir narrows the mode by the umask.
  if (::chmod(path.c_str(), mode) != 0) fail(errno, "cannot set the mode of", path);
}

}  // namespace platform
