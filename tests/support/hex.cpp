/*
 * Turns hex text into bytes by pairing digits across any white space, and throws
 * std::invalid_argument on a foreign character or an unpaired last digit.
 */
#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace testing_support {

platform::Bytes fromHex(std::string_view text) {
  platform::Bytes out;
  // Holds the first digit of a pair, or -1 between pairs: "4 f" stores 4, then pushes 4 * 16 + 15
  // = 79.
  int high = -1;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace testing_support
