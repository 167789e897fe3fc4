#pragma once

// Feeds one more value into a running hash, in the order the fields are listed.

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/bytes.h"

namespace platform {

template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

inline void hashCombineBytes(std::size_t& seed, ByteView bytes) {
  hashCombine(seed, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace platform
