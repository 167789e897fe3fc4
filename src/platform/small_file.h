#pragma once

// Reading a file that is small by nature (a record, a key) whole, without trusting what is
// found at its name: a FIFO would block the reader for good, a link to a device would
// be read until memory runs out, and a file of any size would be read whole. The file is
// opened without waiting for a writer, looked at before a byte is read, and read no
// further than the limit.

#include <cstddef>
#include <filesystem>
#include <string>

namespace platform {

struct SmallFile {
  enum class Case {
    // Nothing at the name (a dangling link included).
    missing,
    // A regular file within the limit: `contents` holds it.
    read,
    // Something else is there, or it cannot be read: `reason` says which, as the end of
    // a sentence about the file ("is a folder", "holds 70 bytes, more than 64").
    refused,
  };
  Case kind = Case::missing;
  std::string contents;
  std::string reason;
};

SmallFile readSmallFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace platform
