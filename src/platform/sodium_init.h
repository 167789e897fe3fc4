#pragma once

namespace platform {

// libsodium must be initialised once before its first use; safe from any thread.
void ensureSodium();

}  // namespace platform
