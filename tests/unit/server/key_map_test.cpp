/*
 * Checks how a keysym from a client becomes something the desktop can type. A lookup gives an
 * optional that holds one of three things: a keycode with a shift flag, a character to enter as
 * text, or a modifier. A modifier is turned into its keycode by a second call. The tests go from
 * single keysyms, with the edges of the accepted ranges, to a sweep over printable ASCII.
 */
#include "server/desktop/key_map.h"

#include <gtest/gtest.h>

namespace {

using server::KeyMap::Code;
using server::KeyMap::Key;
using server::KeyMap::Modifier;
using server::KeyMap::ModifierKey;
using server::KeyMap::Text;

TEST(KeyMap, KeysymsGiveTheirKeys) {
  struct Case {
    std::uint32_t keysym;
    std::optional<Key> key;
  };
  // A Unicode keysym is 0x01000000 plus the code point, so 0x01000041 must give the same key as
  // 0x41. 0x01110000 would be code point 0x110000, one past the last valid one.
  const Case cases[] = {
      {0xFF0D, Code{36, false}},       // Return
      {0xFF8D, Code{104, false}},      // KP_Enter
      {0xFFBE, Code{67, false}},       // F1
      {0xFFC9, Code{96, false}},       // F12
      {0xFFCA, std::nullopt},          // F13
      {0x61, Code{38, false}},         // a
      {0x41, Code{38, true}},          // A
      {0x01000041, Code{38, true}},    // A as a Unicode keysym
      {0x22, Code{48, true}},          // quotation mark
      {0x20, Code{65, false}},         // space
      {0x7E, Code{49, true}},          // tilde
      {0x31, Code{10, false}},         // 1
      {0x30, Code{19, false}},         // 0
      {0xE9, Text{U'é'}},              // Latin-1 é is text
      {0x010020AC, Text{U'€'}},        // euro sign
      {0x0100D800, std::nullopt},      // a surrogate
      {0x01110000, std::nullopt},      // beyond Unicode
      {0x0D, std::nullopt},            // a bare carriage-return code point
      {0x7F, Text{U'\x7F'}},           // the delete character
      {0x0100007F, Text{U'\x7F'}},
      {0xFFE9, ModifierKey{Modifier::option}},   // Alt_L
      {0xFFE7, ModifierKey{Modifier::option}},   // Meta_L
      {0xFFEB, ModifierKey{Modifier::command}},  // Super_L
      {0xFFE2, ModifierKey{Modifier::shift}},
      {0x100, std::nullopt},           // above Latin-1, not a Unicode keysym
      {0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(server::KeyMap::key(c.keysym), c.key) << std::hex << c.keysym;
}

TEST(KeyMap, ModifiersAreTheLeftHandKeys) {
  EXPECT_EQ(server::KeyMap::code(Modifier::shift), 50);
  EXPECT_EQ(server::KeyMap::code(Modifier::control), 37);
  EXPECT_EQ(server::KeyMap::code(Modifier::option), 64);
  EXPECT_EQ(server::KeyMap::code(Modifier::command), 133);
}

TEST(KeyMap, EveryPrintableAsciiCharacterHasAKeyAndLettersShareTheirs) {
  for (std::uint32_t c = 0x20; c <= 0x7E; ++c) {
    auto key = server::KeyMap::key(c);
    // The empty check comes first, so a missing key fails the test here instead of being
    // dereferenced. The loop below relies on this when it unpacks its results unchecked.
    ASSERT_TRUE(key && std::holds_alternative<Code>(*key)) << c;
  }
  for (std::uint32_t c = 'a'; c <= 'z'; ++c) {
    auto lower = std::get<Code>(*server::KeyMap::key(c));
    // In ASCII a capital lies 32 below its small letter: 0x61 - 32 = 0x41.
    auto upper = std::get<Code>(*server::KeyMap::key(c - 32));
    EXPECT_EQ(lower.keycode, upper.keycode);
    EXPECT_FALSE(lower.shift);
    EXPECT_TRUE(upper.shift);
  }
}

}  // namespace
