#include "rfb/keysym.h"

#include "rfb/text_characters.h"

namespace rfb::Keysym {

std::optional<std::uint32_t> keysym(std::string_view character) {
  if (character == "\n" || character == "\r") return return_;
  if (character == "\t") return tab;
  const auto scalars = unicodeScalars(character);
  if (scalars.size() != 1) return std::nullopt;
  const std::uint32_t v = scalars.front();
  if (v == 8 || v == 127) return backSpace;
  // Latin-1 keysyms equal their code points; the rest live in the X11 Unicode range.
  if (v < 256) return v;
  return 0x01000000 + v;
}

}  // namespace rfb::Keysym
