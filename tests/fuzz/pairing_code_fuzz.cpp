#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/signaling/pairing_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto code = tunnel::PairingCode::parse(text);
  if (!code) return 0;
  const std::string& digits = code->digits();
  if (digits.size() != 9) std::abort();
  for (const char c : digits) {
    if (c < '0' || c > '9') std::abort();
  }
  // The display form and the bare digits read back as the same code.
  if (tunnel::PairingCode::parse(code->formatted()) != code || tunnel::PairingCode::parse(digits) != code) {
    std::abort();
  }
  return 0;
}
