/*
 * Checks URL parsing, query splitting, query building and percent-encoding against fixed texts. A
 * string goes through Url::parse or Url::make, and the scheme, host, query items or text that come
 * back are compared with literals. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "platform/url.h"

namespace {

using platform::Url;
using Item = Url::QueryItem;

TEST(Url, ParsesStrictRfc3986Text) {
  for (const char* good : {"ws://127.0.0.1:9/zezudazudo/signal", "wss://[::1]/x?y=1#f", "zezudazudo://pair?v=1",
                           "relative/path", "x:opaque", "ws://h/%20"}) {
    const auto url = Url::parse(good);
    ASSERT_TRUE(url) << good;
    EXPECT_EQ(url->text(), good);
  }
  // Nothing is repaired here: raw spaces, line breaks and non-ASCII letters are refused, and "%"
  // needs two hex digits after it, so "%zz" and "%2" fail.
  for (const char* bad : {"", "ws://h/a b", " ws://h/", "ws://h/\n", "ws://h/%zz", "ws://h/é", "ws://h/a%2"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Url, SchemeAndHostAreReadAsWritten) {
  // "%61" is "a", so the host reads "pair"; the scheme keeps its mixed case.
  const auto url = *Url::parse("ZeZu://p%61ir:80/path?x");
  EXPECT_EQ(url.scheme(), "ZeZu");
  EXPECT_EQ(url.host(), "pair");
  EXPECT_EQ(Url::parse("relative")->scheme(), "");
}

TEST(Url, QueryItemsSplitOnAmpersandAndFirstEquals) {
  // Items are split before they are decoded, so "%26" and "%3D" end up inside a value.
  const auto items = Url::parse("z://h?a=1&b&c=&d=x=y&a=2&e=%2B+%26%3D%23")->queryItems();
  ASSERT_TRUE(items);
  const std::vector<Item> expected{{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"d", "x=y"}, {"a", "2"},
                                   // "+" stays a plus sign.
                                   {"e", "++&=#"}};
  EXPECT_EQ(*items, expected);
  // No "?" means no list, whereas a bare "?" means an empty one.
  EXPECT_FALSE(Url::parse("z://h")->queryItems());
  for (const char* empty : {"z://h?", "?", "?#", "z://h?#f"}) {
    EXPECT_EQ(Url::parse(empty)->queryItems(), std::vector<Item>{}) << empty;
  }
}

TEST(Url, MadeQueryReadsBackExactly) {
  const std::vector<Item> items{
      {"n", "Ann & Bob+1 =?#%é\t"},
      {"u", "ws://127.0.0.1:9/zezudazudo/signal?x=1&y=2"},
      {"flag", std::nullopt},
      {"empty", ""},
      {"a&b=c", std::string("nul\0byte", 8)},
  };
  const auto url = Url::make("zezudazudo", "pair", items);
  EXPECT_EQ(url.text().rfind("zezudazudo://pair?n=Ann%20%26%20Bob%2B1%20%3D?%23%25%C3%A9%09&", 0), 0u) << url.text();
  ASSERT_TRUE(Url::parse(url.text()));
  EXPECT_EQ(url.queryItems(), items);
}

TEST(Url, PercentEncodingKeepsOnlyUnambiguousCharacters) {
  EXPECT_EQ(platform::percentEncodeQueryValue("aZ09-._~:@/?"), "aZ09-._~:@/?");
  EXPECT_EQ(platform::percentEncodeQueryValue("+&=#;% "), "%2B%26%3D%23%3B%25%20");
}

}  // namespace
