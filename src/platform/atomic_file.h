#pragma once

// Replacing a file whole, so that a reader sees either the old content or the new one and
// never a mixture, also after a crash. The new content goes to a uniquely named temporary
// file in the same folder that has its final mode before the first byte is written, so
// that a secret is never readable by others, not even for a moment, and concurrent writers
// never share a temporary file. The data is synced before the rename and the folder after
// it: without the one a crash could leave an empty file in place of both contents, without
// the other the old name.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "platform/bytes.h"

namespace platform {

// Throws std::system_error whose text names the file and the system's reason.
void writeFileAtomically(const std::filesystem::path& path, ByteView contents, mode_t mode = 0600);

// Removes the temporary files that writeFileAtomically leaves in `folder` for any of
// `names` when the process ends during a write. Nothing else is touched; failures are
// ignored.
void removeAbandonedTemporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names);

// Creates `path` and any missing parents; the folders it creates get exactly `mode`
// (the umask does not narrow or widen it), folders that exist keep theirs. Throws
// std::system_error.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

// Runs on the writing thread before each file's data is synced, given the file's final
// path: a test stands in a slow or stalled disk with it, or a full one by throwing a
// std::system_error, which fails the write as the disk's own error would. An empty hook
// (the default) runs nothing.
void setSyncHookForTests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace platform
