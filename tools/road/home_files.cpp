/*
 * Reads files whole and replaces them in one step, and keeps a device identity on top of that.
 * loadOrCreateIdentity() loads through readFile() and stores a new identity through
 * writeFileAtomically().
 */
#include "road/home_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/bytes.h"
#include "platform/random.h"

namespace road {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, const std::string& contents) {
  // Beside the target, because rename() cannot cross file systems. The process ID keeps two
  // programs apart; two threads must not write the same path at once.
  const auto temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  // Created with mode 600 from the start: the identity must never be readable by others,
  // not even for a moment.
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) fail("cannot create", temporary);
  std::size_t written = 0;
  // write() may take only part: after 10 of 64 bytes the next call starts at byte 10.
  while (written < contents.size()) {
    const auto count = ::write(descriptor, contents.data() + written, contents.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ::close(descriptor);
      ::unlink(temporary.c_str());
      fail("cannot write", temporary);
    }
    written += static_cast<std::size_t>(count);
  }
  // Flushed before the rename, so that the path does not come to name contents that a crash can
  // still lose.
  if (::fsync(descriptor) != 0 || ::close(descriptor) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot write", temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot replace", path);
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read", path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

tunnel::DeviceIdentity loadOrCreateIdentity(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    tunnel::DeviceIdentity made;
    const auto serialized = made.serialized();
    // Stored before it is returned: when saving fails, the caller gets an exception, not an
    // identity the next run would not find.
    writeFileAtomically(path, std::string(serialized.begin(), serialized.end()));
    return made;
  }
  const auto text = readFile(path);
  // A file of the wrong size is reported and left as it is.
  if (text.size() != tunnel::DeviceIdentity::kSerializedSize) {
    throw std::runtime_error(path.string() + " does not hold a 64-byte device identity");
  }
  return tunnel::DeviceIdentity(platform::view(text));
}

}  // namespace road
