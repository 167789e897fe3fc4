#pragma once

// Replacing a file whole, so that a reader sees either the old content or the new one and
// never a mixture. The new content goes to a uniquely named temporary file in the same
// folder that has its final mode before the first byte is written, so that a secret is
// never readable by others, not even for a moment, and concurrent writers never share a
// temporary file.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/bytes.h"

namespace platform {

// Throws std::system_error whose text names the file and the system's reason.
void writeFileAtomically(const std::filesystem::path& path, ByteView contents, mode_t mode = 0600);

// Creates `path` and any missing parents; the folders it creates get exactly `mode`
// (the umask does not narrow or widen it), folders that exist keep theirs. Throws
// std::system_error.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace platform
