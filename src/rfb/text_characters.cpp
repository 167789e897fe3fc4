/*
 * Splits UTF-8 text into the characters a reader sees, by way of ICU, and decodes it into single
 * code points. The first walk borrows a break iterator that each thread opens once and keeps,
 * points it at the caller's bytes and detaches it before returning. The second walk needs no
 * iterator and shares no state.
 */
#include "rfb/text_characters.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "rfb/precondition.h"

namespace rfb {
namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Opening a character break iterator loads and clones its rules; keep one per thread.
UBreakIterator* characterIterator() {
  // The pointer handed out stays owned by this thread's variable, so callers must neither close it
  // nor pass it to another thread.
  thread_local const std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> opened(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    require(U_SUCCESS(status) && opened, "ICU character break iterator unavailable");
    return opened;
  }();
  return iterator.get();
}

}  // namespace

std::vector<std::string_view> userPerceivedCharacters(std::string_view text) {
  std::vector<std::string_view> characters;
  if (text.empty()) return characters;
  // Break positions are 32-bit in ICU.
  require(text.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()), "text too long");
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UText, TextCloser> utf8(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  UBreakIterator* iterator = characterIterator();
  ubrk_setUText(iterator, utf8.get(), &status);
  require(U_SUCCESS(status), "ICU could not walk the text");
  std::int32_t start = ubrk_first(iterator);
  for (std::int32_t end = ubrk_next(iterator); end != UBRK_DONE; start = end, end = ubrk_next(iterator)) {
    // Over a UTF-8 UText the break positions are byte offsets, so they cut `text` directly: "e",
    // U+0301, "x" takes 4 bytes, breaks at 0, 3 and 4, and gives views of 3 bytes and 1.
    characters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  // Detach the iterator from the text that is about to close.
  ubrk_setText(iterator, nullptr, 0, &status);
  return characters;
}

std::u32string unicodeScalars(std::string_view text) {
  std::u32string scalars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves `i` on by at least one byte and makes `c` negative for an ill-formed sequence,
    // so bytes 41 FF become U+0041, U+FFFD.
    U8_NEXT(bytes, i, length, c);
    scalars.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return scalars;
}

}  // namespace rfb
