#pragma once

// The files the road's programs keep in their home folder: the device identity (the 64
// secret bytes, readable by the owner only), JSON records and the texts that scripts wait
// for. Every file is replaced whole through a rename, so a reader never sees half of one.

#include <filesystem>
#include <string>

#include "tunnel/device_identity.h"

namespace road {

// The identity in `path`, made and stored there first when the file does not exist.
// Throws std::runtime_error naming the file when it cannot be read or written, or does not
// hold exactly 64 bytes.
tunnel::DeviceIdentity loadOrCreateIdentity(const std::filesystem::path& path);

// Mode 600. Throws std::runtime_error naming the file.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);

}  // namespace road
