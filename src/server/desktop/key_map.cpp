/*
 * Resolves a keysym in two stages: key() first looks in a hash map of named keys and modifiers,
 * then reduces what remains to a code point and either indexes a table of printable ASCII or
 * returns it as text. Modifier keys come back as a Modifier, which code() turns into a keycode.
 * Both tables are function-local statics, so the first call builds them, and C++ makes that safe
 * even when threads race to it.
 */
#include "server/desktop/key_map.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace server::KeyMap {

namespace {

constexpr std::uint8_t kShiftL = 50;
constexpr std::uint8_t kControlL = 37;
constexpr std::uint8_t kAltL = 64;
constexpr std::uint8_t kSuperL = 133;

const std::unordered_map<std::uint32_t, Key>& specialTable() {
  static const std::unordered_map<std::uint32_t, Key> table = [] {
    std::unordered_map<std::uint32_t, Key> t;
    const std::pair<std::uint32_t, std::uint8_t> fixed[] = {
        {0xFF08, 22},  {0xFF09, 23},  {0xFF0D, 36},  {0xFF8D, 104}, {0xFF1B, 9},
        {0xFFFF, 119}, {0xFF50, 110}, {0xFF51, 113}, {0xFF52, 111}, {0xFF53, 114},
        {0xFF54, 116}, {0xFF55, 112}, {0xFF56, 117}, {0xFF57, 115}, {0xFF63, 118},
    };
    for (auto [keysym, keycode] : fixed) t.emplace(keysym, Code{keycode, false});
    // Left and right variants share one Modifier, so code() presses the left-hand key for either:
    // 0xFFE2 gives shift, hence keycode 50.
    const std::pair<std::uint32_t, Modifier> modifiers[] = {
        {0xFFE1, Modifier::shift},  {0xFFE2, Modifier::shift},   {0xFFE3, Modifier::control},
        {0xFFE4, Modifier::control}, {0xFFE7, Modifier::option}, {0xFFE8, Modifier::option},
        {0xFFE9, Modifier::option},  {0xFFEA, Modifier::option}, {0xFFEB, Modifier::command},
        {0xFFEC, Modifier::command},
    };
    for (auto [keysym, modifier] : modifiers) t.emplace(keysym, ModifierKey{modifier});
    // A list, since the keycodes are not contiguous: 0xFFBE + 9 gives 76, but 0xFFBE + 10 gives
    // 95.
    const std::array<std::uint8_t, 12> functionKeys = {67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 95, 96};
    for (std::size_t i = 0; i < functionKeys.size(); ++i) t.emplace(0xFFBE + i, Code{functionKeys[i], false});
    return t;
  }();
  return table;
}

// Index: ASCII code - 32.
const std::array<std::optional<Code>, 95>& asciiTable() {
  // Every slot must be filled, because key() dereferences without checking: 52 letters, 21 pairs
  // of two and the space make 95.
  static const std::array<std::optional<Code>, 95> table = [] {
    std::array<std::optional<Code>, 95> t{};
    auto put = [&t](char c, std::uint8_t keycode, bool shift) { t[static_cast<std::size_t>(c - 32)] = Code{keycode, shift}; };
    // In alphabetical order, so 'c' takes index 2, keycode 54, and 'C' the same keycode with
    // Shift.
    const std::array<std::uint8_t, 26> letters = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                                  57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};
    for (int i = 0; i < 26; ++i) {
      put(static_cast<char>('a' + i), letters[static_cast<std::size_t>(i)], false);
      put(static_cast<char>('A' + i), letters[static_cast<std::size_t>(i)], true);
    }
    struct Pair {
      std::uint8_t keycode;
      char plain;
      char shifted;
    };
    const Pair pairs[] = {
        {10, '1', '!'}, {11, '2', '@'}, {12, '3', '#'}, {13, '4', '$'},  {14, '5', '%'},  {15, '6', '^'},
        {16, '7', '&'}, {17, '8', '*'}, {18, '9', '('}, {19, '0', ')'},  {20, '-', '_'},  {21, '=', '+'},
        {34, '[', '{'}, {35, ']', '}'}, {51, '\\', '|'}, {47, ';', ':'}, {48, '\'', '"'}, {59, ',', '<'},
        {60, '.', '>'}, {61, '/', '?'}, {49, '`', '~'},
    };
    for (const Pair& p : pairs) {
      put(p.plain, p.keycode, false);
      put(p.shifted, p.keycode, true);
    }
    put(' ', 65, false);
    return t;
  }();
  return table;
}

}  // namespace

std::uint8_t code(Modifier modifier) {
  switch (modifier) {
    case Modifier::shift: return kShiftL;
    case Modifier::control: return kControlL;
    case Modifier::option: return kAltL;
    case Modifier::command: return kSuperL;
  }
  // Reached only by a value outside the four enumerators.
  return kShiftL;
}

bool isSpecial(std::uint32_t keysym) { return specialTable().contains(keysym); }

std::optional<Key> key(std::uint32_t keysym) {
  const auto& special = specialTable();
  // Must come before the range checks below, which would reject 0xFF0D as above 255.
  if (auto it = special.find(keysym); it != special.end()) return it->second;
  std::uint32_t v = 0;
  // Unicode keysyms carry the code point in their low 24 bits: 0x010020AC becomes 0x20AC. Latin-1
  // keysyms already equal theirs, so 0xE9 and 0x010000E9 give the same Text.
  if ((keysym >> 24) == 0x01) {
    v = keysym & 0xFFFFFF;
  } else if (keysym > 255) {
    return std::nullopt;
  } else {
    v = keysym;
  }
  if (v > 127) {
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return Text{static_cast<char32_t>(v)};
  }
  // 0x41 and 0x01000041 both read slot 33, keycode 38 with Shift.
  if (v >= 32 && v <= 126) return *asciiTable()[v - 32];
  if (v == 127) return Text{U'\x7F'};
  return std::nullopt;
}

}  // namespace server::KeyMap
