#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The characters mkstemp puts in place of its six X.
bool isTemporarySuffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (const char c : suffix) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

std::mutex syncHookMutex;
std::function<void(const std::filesystem::path&)> syncHook;

void runSyncHook(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard guard(syncHookMutex);
    hook = syncHook;
  }
  if (hook) hook(path);
}

// The rename is in the folder's own data, which needs a sync of its own to survive a crash.
void syncFolder(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) fail(errno, "cannot sync the folder of", path);
  const int result = ::fsync(descriptor);
  const int error = errno;
  ::close(descriptor);
  // EINVAL: a file system that has nothing to sync for a folder.
  if (result != 0 && error != EINVAL) fail(error, "cannot sync the folder of", path);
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
  try {
    runSyncHook(path);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    abandon("cannot write");
  }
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
  syncFolder(folder, path);
}

void removeAbandonedTemporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names) {
  std::error_code error;
  for (auto entry = std::filesystem::directory_iterator(folder, error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string file = entry->path().filename().string();
    for (const std::string_view name : names) {
      // ".NAME.XXXXXX", as writeFileAtomically names them.
      const bool temporary = file.size() == name.size() + 8 && file[0] == '.' &&
                             std::string_view(file).substr(1, name.size()) == name && file[name.size() + 1] == '.' &&
                             isTemporarySuffix(std::string_view(file).substr(name.size() + 2));
      std::error_code ignored;
      if (temporary && entry->is_regular_file(ignored) && !entry->is_symlink(ignored)) {
        std::filesystem::remove(entry->path(), ignored);
      }
    }
  }
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return;
  if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
  if (::mkdir(path.c_str(), mode) != 0) {
    const int failure = errno;
    if (failure == EEXIST && std::filesystem::is_directory(path, error)) return;
    fail(failure, "cannot create the folder", path);
  }
  // mkdir narrows the mode by the umask.
  if (::chmod(path.c_str(), mode) != 0) fail(errno, "cannot set the mode of", path);
}

void setSyncHookForTests(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard guard(syncHookMutex);
  syncHook = std::move(hook);
}

}  // namespace platform
