#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = platform::base64URLDecode(text)) {
    // Whatever decodes must encode back to text that decodes to the same bytes.
    const auto again = platform::base64URLDecode(platform::base64URLEncode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
