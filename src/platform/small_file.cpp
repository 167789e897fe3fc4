/*
 * Opens the path once and makes its checks on that descriptor, so a file swapped in at the name
 * afterwards cannot come between check and read. The type and size from fstat decide whether
 * reading starts at all, and the read loop then holds the limit again on the bytes that really
 * arrive. Failures come back as a refused result with a reason, except for a name that leads
 * nowhere, which is missing.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_descriptor.h"

namespace platform {
namespace {

SmallFile refused(std::string reason) { return {SmallFile::Case::refused, {}, std::move(reason)}; }

std::string cannotRead(int error) { return std::string("cannot be read: ") + std::strerror(error); }

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  return "is not a regular file";
}

std::string tooLarge(std::uintmax_t size, std::size_t limit) {
  return "holds " + std::to_string(size) + " bytes, more than " + std::to_string(limit);
}

}  // namespace

SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer that never comes.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    // The default SmallFile has the kind missing; other open errors, such as a denied permission,
    // are refused.
    if (errno == ENOENT) return {};
    return refused(cannotRead(errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return refused(cannotRead(errno));
  if (!S_ISREG(status.st_mode)) return refused(kindOf(status.st_mode));
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  if (size > limit) return refused(tooLarge(size, limit));
  // Read to one byte past the limit: a file that grew since fstat is caught as well.
  std::string contents(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    // The buffer grows only when full, up to limit + 1. With a limit of 64 and a file of 40 bytes
    // that keeps growing, it goes from 41 to 65 bytes, and filling the 65th refuses the file.
    if (length == contents.size()) {
      if (length > limit) return refused("holds more than " + std::to_string(limit) + " bytes");
      contents.resize(std::min(limit + 1, contents.size() * 2));
    }
    const auto count = ::read(file.get(), contents.data() + length, contents.size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return refused(cannotRead(errno));
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  // Drops the unused tail, which is longer than one byte if the file shrank after fstat.
  contents.resize(length);
  return {SmallFile::Case::read, std::move(contents), {}};
}

}  // namespace platform
