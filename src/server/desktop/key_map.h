#pragma once

// What one X11 keysym from a client means to the desktop: a physical key of the US layout
// (an X11 evdev keycode, with whether the character needs Shift), a modifier key, or one
// character to be typed as text. Pure tables, built once and read-only afterwards.

#include <cstdint>
#include <optional>
#include <variant>

namespace server::KeyMap {

enum class Modifier : std::uint8_t { shift, control, option, command };

// The keycode of the modifier's left-hand key: Shift_L, Control_L, Alt_L, Super_L.
std::uint8_t code(Modifier modifier);

struct Code {
  std::uint8_t keycode = 0;
  bool shift = false;  // the character needs Shift held
  friend bool operator==(const Code&, const Code&) = default;
};

struct Text {
  char32_t character = 0;
  friend bool operator==(const Text&, const Text&) = default;
};

struct ModifierKey {
  Modifier modifier = Modifier::shift;
  friend bool operator==(const ModifierKey&, const ModifierKey&) = default;
};

using Key = std::variant<Code, Text, ModifierKey>;

// The key for `keysym`, or none when the keysym has no meaning here (control characters,
// surrogates, keysyms outside Latin-1 and Unicode that the special table lacks).
std::optional<Key> key(std::uint32_t keysym);

// Whether `keysym` is one of the special table's keys (editing, navigation, function and
// modifier keys) rather than a character.
bool isSpecial(std::uint32_t keysym);

}  // namespace server::KeyMap
