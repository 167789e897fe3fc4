#include <gtest/gtest.h>

#include "rfb/keysym.h"
#include "rfb/scroll_phase.h"
#include "rfb/text_characters.h"

namespace {

using rfb::Keysym::keysym;

TEST(Keysym, ForOneCharacter) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"a", 0x61},
      {"A", 0x41},
      {"\xC3\xA9", 0xE9},              // é as one scalar
      {"e\xCC\x81", std::nullopt},     // e + combining acute accent
      {"\xE2\x82\xAC", 0x010020AC},    // euro sign
      {"\x7F", 0xFF08},
      {"\x08", 0xFF08},
      {"\n", 0xFF0D},
      {"\r", 0xFF0D},
      {"\r\n", std::nullopt},
      {"\t", 0xFF09},
      {"\x1B", 0x1B},                  // control characters keep their code points
      {"\xC2\xA0", 0xA0},
      {"\xC4\x80", 0x01000100},        // the first scalar beyond Latin-1
      {"\xF0\x9F\x98\x80", 0x0101F600},
      {"", std::nullopt},
  };
  for (const auto& [character, expected] : cases) {
    EXPECT_EQ(keysym(character), expected) << testing::PrintToString(std::string(character));
  }
}

TEST(Keysym, MacModifiers) {
  EXPECT_EQ(rfb::Keysym::command, 0xFFEBu);
  EXPECT_EQ(rfb::Keysym::option, 0xFFE7u);
}

TEST(TextCharacters, ClustersAndScalars) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(rfb::userPerceivedCharacters("ab"), (V{"a", "b"}));
  EXPECT_EQ(rfb::userPerceivedCharacters("e\xCC\x81z\r\n"), (V{"e\xCC\x81", "z", "\r\n"}));
  EXPECT_EQ(rfb::userPerceivedCharacters(""), V{});
  // Ill-formed bytes read as U+FFFD and never join a neighbour into a longer view than the text.
  EXPECT_EQ(rfb::unicodeScalars("a\xFF"), U"a\uFFFD");
  std::size_t total = 0;
  for (const auto c : rfb::userPerceivedCharacters("a\xC3\xFF\xE2\x82")) total += c.size();
  EXPECT_EQ(total, 5u);
}

TEST(RFBScrollPhase, RawValues) {
  EXPECT_EQ(rfb::scrollPhaseFromRawValue(0), std::nullopt);
  EXPECT_EQ(rfb::scrollPhaseFromRawValue(7), std::nullopt);
  EXPECT_EQ(rfb::scrollPhaseFromRawValue(255), std::nullopt);
  EXPECT_EQ(rfb::scrollPhaseFromRawValue(1), rfb::RFBScrollPhase::began);
  EXPECT_EQ(rfb::scrollPhaseFromRawValue(6), rfb::RFBScrollPhase::momentumEnded);
}

}  // namespace
