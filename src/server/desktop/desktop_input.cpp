#include "server/desktop/desktop_input.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "rfb/rfb_buttons.h"

namespace server {

namespace {

// A client can ask for any distance; the display gets at most this many wheel clicks per
// scroll message and axis, the rest is dropped.
constexpr double kMaximumClicksPerScroll = 64;

int toCoordinate(double value) {
  if (!std::isfinite(value)) return 0;
  // XTest carries 16-bit coordinates.
  return static_cast<int>(std::clamp(std::round(value), -32768.0, 32767.0));
}

double finiteOrZero(double value) { return std::isfinite(value) ? value : 0; }

// The keysym that carries one character: Latin-1's own for its printable range, the
// Unicode keysym otherwise (C1 controls and DEL have no Latin-1 keysym).
std::uint32_t keysymOf(char32_t character) {
  const auto v = static_cast<std::uint32_t>(character);
  if (v >= 0x20 && v <= 0xFF && !(v >= 0x7F && v < 0xA0)) return v;
  return 0x01000000 | v;
}

}  // namespace

void DesktopInput::pointer(rfb::VectorF at, std::uint8_t buttons, Clock::time_point now) {
  const std::uint8_t old = buttons_;
  buttons_ = buttons;
  lastInjected_ = at;
  // XTest buttons act where the pointer is, so every pointer event moves it first.
  poster_.move(toCoordinate(at.x), toCoordinate(at.y));

  struct Wheel {
    std::uint8_t bit;
    int button;
  };
  static constexpr Wheel wheels[] = {
      {rfb::RFBButtons::wheelUp, 4},
      {rfb::RFBButtons::wheelDown, 5},
      {rfb::RFBButtons::wheelLeft, 6},
      {rfb::RFBButtons::wheelRight, 7},
  };
  for (const Wheel& wheel : wheels) {
    if ((buttons & wheel.bit) && !(old & wheel.bit)) {
      poster_.button(wheel.button, true, 1);
      poster_.button(wheel.button, false, 1);
    }
  }

  struct Button {
    std::uint8_t bit;
    int button;
  };
  static constexpr Button order[] = {
      {rfb::RFBButtons::left, 1},
      {rfb::RFBButtons::right, 3},
      {rfb::RFBButtons::middle, 2},
  };
  for (const Button& b : order) {
    const bool isDown = (buttons & b.bit) != 0;
    const bool wasDown = (old & b.bit) != 0;
    if (isDown && !wasDown) {
      int count = 1;
      if (lastDown_ && lastDown_->button == b.button && now - lastDown_->time <= kDoubleClickInterval &&
          std::abs(at.x - lastDown_->location.x) <= kClickDistance &&
          std::abs(at.y - lastDown_->location.y) <= kClickDistance) {
        count = lastDown_->count + 1;
      }
      lastDown_ = LastDown{now, at, b.button, count};
      poster_.button(b.button, true, count);
    } else if (!isDown && wasDown) {
      poster_.button(b.button, false, lastDown_ ? lastDown_->count : 1);
    }
  }
  poster_.flush();
}

void DesktopInput::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  const rfb::VectorF total{finiteOrZero(by.x) + scrollRemainder_.x, finiteOrZero(by.y) + scrollRemainder_.y};
  const rfb::VectorF whole{std::trunc(total.x / kPixelsPerWheelClick), std::trunc(total.y / kPixelsPerWheelClick)};
  scrollRemainder_ = {total.x - whole.x * kPixelsPerWheelClick, total.y - whole.y * kPixelsPerWheelClick};
  if (phase == rfb::RFBScrollPhase::ended || phase == rfb::RFBScrollPhase::momentumEnded) scrollRemainder_ = {};
  // The scroll is meant for the window under its point, wherever the pointer was left. A
  // scroll too small for a click moves nothing: a client's smooth scroll sends many of them.
  if (whole.x == 0 && whole.y == 0) return;
  lastInjected_ = at;
  poster_.move(toCoordinate(at.x), toCoordinate(at.y));

  auto clicks = [this](double count, int positiveButton, int negativeButton) {
    const int button = count > 0 ? positiveButton : negativeButton;
    const int n = static_cast<int>(std::min(std::abs(count), kMaximumClicksPerScroll));
    for (int i = 0; i < n; ++i) {
      poster_.button(button, true, 1);
      poster_.button(button, false, 1);
    }
  };
  // Positive distances scroll up and left, as the wheel bits of the same names do.
  clicks(whole.y, 4, 5);
  clicks(whole.x, 6, 7);
  poster_.flush();
}

void DesktopInput::key(std::uint32_t keysym, bool down) {
  const std::optional<KeyMap::Key> key = KeyMap::key(keysym);
  if (!key) return;

  if (!down) {
    if (auto held = heldKeys_.find(keysym); held != heldKeys_.end()) {
      const std::uint8_t keycode = held->second;
      heldKeys_.erase(held);
      if (const auto* m = std::get_if<KeyMap::ModifierKey>(&*key)) {
        int& count = heldModifiers_[static_cast<int>(m->modifier)];
        if (--count > 0) return;
      }
      press(keycode, false);
      poster_.flush();
      return;
    }
  }

  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, KeyMap::ModifierKey>) {
          const std::uint8_t keycode = KeyMap::code(k.modifier);
          if (!down) {
            press(keycode, false);
            return;
          }
          if (heldKeys_.contains(keysym)) return;  // the client's key repeat
          heldKeys_[keysym] = keycode;
          if (heldModifiers_[static_cast<int>(k.modifier)]++ == 0) press(keycode, true);
        } else if constexpr (std::is_same_v<K, KeyMap::Text>) {
          if (!down) return;
          const std::uint32_t textKeysym = keysymOf(k.character);
          if (auto stroke = poster_.find(textKeysym)) {
            pressCharacter(*stroke, true);
            pressCharacter(*stroke, false);
          } else {
            poster_.type(textKeysym);
          }
        } else {
          if (KeyMap::isSpecial(keysym)) {
            pressSpecial(keysym, k, down);
            return;
          }
          // An ASCII character, sent as Latin-1 or as its Unicode keysym. One that this
          // layout has no key for (Latin letters on a Cyrillic layout) is typed like text:
          // the US key of the table would give this layout's character of that key. The
          // table is left for displays without a key to spare.
          const std::uint32_t character = keysym & 0xFF;
          if (auto stroke = poster_.find(character)) {
            pressCharacter(*stroke, down);
            if (down) heldKeys_[keysym] = stroke->keycode;
          } else if (!down || !poster_.type(character)) {
            pressTableCode(keysym, k, down);
          }
        }
      },
      *key);
  poster_.flush();
}

void DesktopInput::pressCharacter(const KeyStroke& stroke, bool down) {
  if (!down) {
    press(stroke.keycode, false);
    return;
  }
  // The client sends the character it means, with its own modifiers; the keys of this
  // layout decide which Shift and AltGr the character needs, so a Shift the client holds is
  // lifted for a character on this layout's first level, and pressed for one on its second.
  const std::uint8_t shift = KeyMap::code(KeyMap::Modifier::shift);
  const bool held = shiftHeld();
  if (stroke.levelThreeKey) press(*stroke.levelThreeKey, true);
  if (stroke.shift && !held) press(shift, true);
  if (!stroke.shift && held) press(shift, false);
  press(stroke.keycode, true);
  if (!stroke.shift && held) press(shift, true);
  if (stroke.shift && !held) press(shift, false);
  if (stroke.levelThreeKey) press(*stroke.levelThreeKey, false);
}

void DesktopInput::pressSpecial(std::uint32_t keysym, const KeyMap::Code& fallback, bool down) {
  // Editing and function keys take the client's modifiers as they are (Shift+Tab,
  // Shift+End); only their keycode comes from the live map when it has them.
  std::uint8_t keycode = fallback.keycode;
  if (auto stroke = poster_.find(keysym); stroke && !stroke->shift && !stroke->levelThreeKey) keycode = stroke->keycode;
  press(keycode, down);
  if (down) heldKeys_[keysym] = keycode;
}

void DesktopInput::pressTableCode(std::uint32_t keysym, const KeyMap::Code& code, bool down) {
  const std::uint8_t shift = KeyMap::code(KeyMap::Modifier::shift);
  if (!code.shift || shiftHeld()) {
    press(code.keycode, down);
  } else if (!down) {
    press(code.keycode, false);
  } else {
    press(shift, true);
    press(code.keycode, true);
    press(shift, false);
  }
  if (down) heldKeys_[keysym] = code.keycode;
}

void DesktopInput::press(std::uint8_t keycode, bool down) {
  poster_.key(keycode, down);
  auto it = std::find(down_.begin(), down_.end(), keycode);
  if (down && it == down_.end()) down_.push_back(keycode);
  if (!down && it != down_.end()) down_.erase(it);
}

void DesktopInput::releaseAll() {
  for (auto it = down_.rbegin(); it != down_.rend(); ++it) poster_.key(*it, false);
  down_.clear();
  heldKeys_.clear();
  std::fill(std::begin(heldModifiers_), std::end(heldModifiers_), 0);
  static constexpr std::pair<std::uint8_t, int> buttons[] = {
      {rfb::RFBButtons::left, 1}, {rfb::RFBButtons::right, 3}, {rfb::RFBButtons::middle, 2}};
  for (auto [bit, button] : buttons) {
    if (buttons_ & bit) poster_.button(button, false, 1);
  }
  buttons_ = 0;
  poster_.flush();
}

}  // namespace server
