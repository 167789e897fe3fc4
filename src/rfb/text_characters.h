#pragma once

// Text walked by user-perceived characters (extended grapheme clusters), the unit in which
// a person types and in which credential fields are cut. Text is UTF-8; an ill-formed
// sequence is read as U+FFFD, as the rest of the system reads undecodable text.

#include <string>
#include <string_view>
#include <vector>

namespace rfb {

// The characters of `text`, in order, as views into it.
std::vector<std::string_view> userPerceivedCharacters(std::string_view text);

// The Unicode scalars of `text`.
std::u32string unicodeScalars(std::string_view text);

}  // namespace rfb
