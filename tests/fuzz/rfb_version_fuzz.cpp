/*
 * Parses the whole input as a protocol version and aborts if something malformed is accepted or
 * refused with the wrong kind of error.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rfb/rfb_error.h"
#include "rfb/rfb_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto [major, minor] = rfb::RFBMessages::parseVersion({data, size});
    // Only a 12-byte "RFB xxx.yyy\n" of digits is a version.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The size test comes first, so back() is not reached on empty text.
    if (size != 12 || !text.starts_with("RFB ") || text.back() != '\n' || major < 0 || minor < 0) std::abort();
  } catch (const rfb::RFBError& error) {
    if (error.kind() != rfb::RFBError::Case::invalidProtocol) std::abort();
  }
  return 0;
}
