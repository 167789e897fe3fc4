#include "platform/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

// The code point starting at byte `i` and the index after it; a negative code point for
// an ill-formed sequence.
std::pair<UChar32, std::int32_t> next(std::string_view text, std::int32_t i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return {c, i};
}

// The code point ending before byte `i`, never reaching back before `start`.
std::pair<UChar32, std::int32_t> previous(std::string_view text, std::int32_t start, std::int32_t i) {
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), start, i, c);
  return {c, i};
}

}  // namespace

std::optional<std::u32string> decodeUTF8(std::string_view text) {
  // ICU indexes with 32-bit integers; nothing typed or pasted comes near that.
  if (text.size() > INT32_MAX) return std::nullopt;
  std::u32string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(text.size())) {
    const auto [c, after] = next(text, i);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
    i = after;
  }
  return out;
}

std::string repairUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ICU counts in 32-bit integers: walk windows of at most a megabyte, each starting at a
    // sequence boundary, so any length is taken.
    const std::size_t window = std::min<std::size_t>(bytes.size() - i, 1 << 20);
    const std::string_view piece = bytes.substr(i, window);
    const auto length = static_cast<std::int32_t>(piece.size());
    // Near a window's end a sequence may run on into the next window: stop before it.
    const std::int32_t safeEnd = window == bytes.size() - i ? length : length - 4;
    std::int32_t at = 0;
    std::int32_t wellFormedFrom = 0;
    while (at < safeEnd) {
      const std::int32_t start = at;
      UChar32 c = 0;
      U8_NEXT(reinterpret_cast<const std::uint8_t*>(piece.data()), at, length, c);
      if (c >= 0) continue;
      out.append(piece.data() + wellFormedFrom, static_cast<std::size_t>(start - wellFormedFrom));
      out += "\xEF\xBF\xBD";
      wellFormedFrom = at;
    }
    out.append(piece.data() + wellFormedFrom, static_cast<std::size_t>(at - wellFormedFrom));
    i += static_cast<std::size_t>(at);
  }
  return out;
}

bool isWhiteSpace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }

std::string_view trimWhiteSpace(std::string_view text) {
  if (text.size() > INT32_MAX) return text;
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    const auto [c, after] = next(text, begin);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    begin = after;
  }
  while (end > begin) {
    const auto [c, before] = previous(text, begin, end);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    end = before;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace platform
