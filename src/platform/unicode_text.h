#pragma once

// Unicode helpers over ICU for text that users type or paste: white space as the Unicode
// White_Space property defines it (line breaks included), read from UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The code points of `text`, or none when it is not well-formed UTF-8.
std::optional<std::u32string> decodeUTF8(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one for each maximal
// part of a sequence that could have begun well-formed (the Unicode Standard's practice).
std::string repairUTF8(std::string_view bytes);

bool isWhiteSpace(char32_t codePoint);

// `text` without the white space at both ends; inner white space stays. A byte sequence
// that is not well-formed UTF-8 counts as text, not as white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace platform
