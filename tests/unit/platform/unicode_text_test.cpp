#include <gtest/gtest.h>

#include "platform/unicode_text.h"

namespace {

using platform::trimWhiteSpace;

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(platform::isWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are not white space.
  for (const char32_t c : {U'a', U'-', U'\u200B', U'\uFEFF', U'\0'}) {
    EXPECT_FALSE(platform::isWhiteSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeText, TrimsBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b\n", "a b"},
      {"\u3000\u00A0x\u2028", "x"},
      {" \t\r\n ", ""},
      {"", ""},
      // An ill-formed byte is text, not white space.
      {" \x80 ", "\x80"},
      {"\xE3\x80\x80\x80", "\x80"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimWhiteSpace(text), trimmed) << text;
}

TEST(UnicodeText, DecodesOnlyWellFormedUTF8) {
  EXPECT_EQ(platform::decodeUTF8("a\u00E9\U0001F600"), std::u32string(U"a\u00E9\U0001F600"));
  for (const char* bad : {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(platform::decodeUTF8(bad)) << bad;
  }
}

TEST(UnicodeText, RepairsEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\u00E9\U0001F600", "a\u00E9\U0001F600"},
      {"\xFF", fffd},
      {"ab\xE2\x82", "ab" + fffd},  // a three-byte sequence cut short: one maximal part
      {"\xE2\x82" "c", fffd + "c"},
      {"\xC0\xAF", fffd + fffd},                // an overlong form: neither byte can begin one
      {"\xED\xA0\x80", fffd + fffd + fffd},     // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"", ""},
  };
  for (const auto& [bytes, repaired] : cases) EXPECT_EQ(platform::repairUTF8(bytes), repaired) << bytes;

  // Long texts are walked in pieces: a sequence across a piece's edge stays whole.
  std::string long_(1 << 20, 'x');
  long_[(1 << 20) - 2] = '\xE2';
  long_[(1 << 20) - 1] = '\x82';
  long_ += "\xAC tail";
  const auto repaired = platform::repairUTF8(long_);
  EXPECT_EQ(repaired, long_) << "a well-formed text is unchanged";
}

}  // namespace
