#pragma once

// The system's secure random source.

#include <cstdint>
#include <span>

#include "platform/bytes.h"

namespace platform {

void randomFill(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
std::uint32_t randomU32();
// Uniform in [0, upperBound); upperBound 0 gives 0.
std::uint32_t randomUniform(std::uint32_t upperBound);

}  // namespace platform
