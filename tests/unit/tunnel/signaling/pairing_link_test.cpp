/*
 * Checks the pairing link in both directions: an invitation is written as a link and read back,
 * and hand-built links probe what the reader accepts. Writer tests start from invitation(), while
 * reader tests start from LinkItems, whose text() joins raw items so that a test can spoil one of
 * them. Both use the same byte patterns for keys and token. Reading gives an optional, which is
 * empty for a link that breaks the format.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/base64.h"
#include "tunnel/signaling/pairing_invitation.h"

namespace {

using platform::Bytes;
using platform::Url;
using tunnel::PairingInvitation;
using tunnel::PeerKeys;

// The cast wraps at 256, so a start of 0xF0 gives F0, F7, FE, 05 and so on. Equal arguments give
// equal bytes, which lets separately built invitations compare equal.
Bytes counting(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
  return bytes;
}

PairingInvitation invitation(std::string name, std::string url = "wss://signal.example/zezudazudo/signal",
                             std::string platform = "mac") {
  // The parsed URL is dereferenced without a check, so callers must pass text that parses.
  return PairingInvitation(PeerKeys(counting(32, 0xF0), counting(32, 0x3E)), counting(16, 0xFB), *Url::parse(url),
                           std::move(name), std::move(platform));
}

// The items of a well-formed link, in order; tests change one at a time.
struct LinkItems {
  std::string v = "1";
  std::string s = platform::base64URLEncode(counting(32, 0xF0));
  std::string a = platform::base64URLEncode(counting(32, 0x3E));
  std::string t = platform::base64URLEncode(counting(16, 0xFB));
  std::string u = "ws://127.0.0.1:9/zezudazudo/signal";
  // Carries its own leading "&", so a test can drop, repeat or add trailing items by replacing the
  // whole string.
  std::string tail = "&n=Mac&p=mac";

  // Nothing is escaped here: values go in as they stand, so a test that wants percent-encoding has
  // to write it itself.
  std::string text() const { return "zezudazudo://pair?v=" + v + "&s=" + s + "&a=" + a + "&t=" + t + "&u=" + u + tail; }
};

TEST(PairingLink, HasExactlySevenItemsInOrder) {
  const auto link = invitation("Ann's Mac").link();
  const auto items = link.queryItems();
  ASSERT_TRUE(items);
  std::string names;
  // Item names are single letters, so the joined string checks their set and order in one
  // comparison.
  for (const auto& item : *items) names += item.name;
  EXPECT_EQ(names, "vsatunp");
  EXPECT_EQ(link.text().rfind("zezudazudo://pair?v=1&s=", 0), 0u) << link.text();
  // Unpadded base64 carries 6 bits per character: 32 bytes are 256 bits, hence 43 characters, and
  // the 16-byte token needs 22.
  EXPECT_EQ((*items)[1].value->size(), 43u);
  EXPECT_EQ((*items)[2].value->size(), 43u);
  EXPECT_EQ((*items)[3].value->size(), 22u);
}

TEST(PairingLink, NamesAndURLsSurviveARoundTrip) {
  // These names hold characters with a meaning in a query. "%41" must come back as typed; decoding
  // it once too often would give "A".
  for (const std::string name : {"", "Ann's Mac", "a b?c#d&e+f=g", "100% =&= ++", "Zo\u00eb\u2019s \u9ea6\u91d1\u5854",
                                 "tab\there", "\U0001F600", "%41"}) {
    // The URL has its own "?", "&" and "#", which would split or cut the link if they were not
    // escaped inside the "u" item.
    const auto original = invitation(name, "ws://127.0.0.1:9/zezudazudo/signal?x=1&y=a+b#frag");
    const auto read = PairingInvitation::fromLink(original.link());
    ASSERT_TRUE(read) << name << " -> " << original.link().text();
    EXPECT_EQ(*read, original) << name;
    EXPECT_EQ(read->name, name);
  }
  const auto windows = invitation("PC", "wss://h/", "windows");
  EXPECT_EQ(PairingInvitation::fromLink(windows.link()), windows);
}

TEST(PairingLink, ReadsTheRulesOfTheFormat) {
  const auto read = [](const LinkItems& items) { return PairingInvitation::fromText(items.text()); };
  const LinkItems base;
  // The unchanged items must read first, otherwise the rejections below would prove nothing about
  // the single change each makes.
  ASSERT_TRUE(read(base));
  EXPECT_EQ(read(base)->name, "Mac");

  struct Case {
    const char* what;
    std::function<void(LinkItems&)> change;
    bool reads;
  };
  // Dropping one character from the 22-character token leaves 21, a length no base64 text can
  // have. The standard-alphabet key starts "8Pf+" where base64url has "8Pf-", so it also needs "+"
  // to survive query decoding. The "u" value is percent-decoded before it is parsed: "a%20b%7C"
  // becomes "a b|", which is no URL.
  const Case cases[] = {
      {"version 2", [](LinkItems& l) { l.v = "2"; }, false},
      {"version empty", [](LinkItems& l) { l.v = ""; }, false},
      {"token of 15 bytes", [](LinkItems& l) { l.t = platform::base64URLEncode(counting(15, 1)); }, false},
      {"token of 17 bytes", [](LinkItems& l) { l.t = platform::base64URLEncode(counting(17, 1)); }, false},
      {"signing key of 31 bytes", [](LinkItems& l) { l.s = platform::base64URLEncode(counting(31, 1)); }, false},
      {"agreement key of 33 bytes", [](LinkItems& l) { l.a = platform::base64URLEncode(counting(33, 1)); }, false},
      {"token not base64url", [](LinkItems& l) { l.t = l.t.substr(1); }, false},
      {"padded base64url", [](LinkItems& l) { l.s += "%3D"; l.a += "="; l.t += "=="; }, true},
      {"standard alphabet", [](LinkItems& l) { l.s = platform::base64Encode(counting(32, 0xF0)); }, true},
      {"u with scheme http", [](LinkItems& l) { l.u = "http://127.0.0.1:9/"; }, false},
      {"u with scheme WSS", [](LinkItems& l) { l.u = "WSS://h/"; }, false},
      {"u relative", [](LinkItems& l) { l.u = "/zezudazudo/signal"; }, false},
      {"u with any host", [](LinkItems& l) { l.u = "ws://anything.example:1/"; }, true},
      {"u encoded", [](LinkItems& l) { l.u = "wss%3A%2F%2Fh%2Fp%3Fq%3D1%26r"; }, true},
      {"u not a URL", [](LinkItems& l) { l.u = "ws://h/a%20b%7C"; }, false},
      {"no name", [](LinkItems& l) { l.tail = "&p=mac"; }, true},
      {"name valueless", [](LinkItems& l) { l.tail = "&n&p=mac"; }, true},
      {"name not UTF-8", [](LinkItems& l) { l.tail = "&n=%FF"; }, false},
      {"two names", [](LinkItems& l) { l.tail = "&n=First&n=Second"; }, true},
      {"unknown items", [](LinkItems& l) { l.tail = "&x=1&n=Mac&zz"; }, true},
      {"platform windows", [](LinkItems& l) { l.tail = "&p=windows"; }, true},
  };
  for (const auto& c : cases) {
    LinkItems items;
    c.change(items);
    EXPECT_EQ(read(items).has_value(), c.reads) << c.what << ": " << items.text();
  }

  // Dereferences the result unchecked, so it suits only tails that still give a readable link.
  const auto field = [&](std::string tail) {
    LinkItems items;
    items.tail = std::move(tail);
    return *read(items);
  };
  EXPECT_EQ(field("&p=mac").name, "");
  EXPECT_EQ(field("&n&p=mac").name, "");
  EXPECT_EQ(field("&n=First&n=Second").name, "First");
  // A "+" stays a plus and does not become a space as in form encoding; "%2B" gives the same
  // character.
  EXPECT_EQ(field("&n=a+b%2Bc").name, "a+b+c");
  // A platform that is missing, empty or without a value falls back to "mac"; other text, such as
  // "Linux", is kept unchanged.
  EXPECT_EQ(field("&n=x").platform, "mac");
  EXPECT_EQ(field("&n=x&p=").platform, "mac");
  EXPECT_EQ(field("&n=x&p").platform, "mac");
  EXPECT_EQ(field("&p=windows").platform, "windows");
  EXPECT_EQ(field("&p=Linux").platform, "Linux");
  LinkItems encoded;
  // "%26" keeps the "&r" inside the URL; a bare "&" would end the "u" item and start a new one.
  encoded.u = "wss%3A%2F%2Fh%2Fp%3Fq%3D1%26r";
  EXPECT_EQ(read(encoded)->signalingURL.text(), "wss://h/p?q=1&r");
}

TEST(PairingLink, SchemeHostAndOrderOfItems) {
  // Cuts off the scheme and host, leaving "?v=1&s=..." to put behind each wrong prefix, so only
  // the prefix can cause the refusal.
  const std::string query = LinkItems().text().substr(std::string("zezudazudo://pair").size());
  for (const std::string prefix : {"Zezudazudo://pair", "zezudazudo://Pair", "zezudazudo://pairs", "zezudazudo:pair",
                                   "zezudazudo:///pair", "https://pair"}) {
    EXPECT_FALSE(PairingInvitation::fromText(prefix + query)) << prefix;
  }
  EXPECT_FALSE(PairingInvitation::fromText("zezudazudo://pair"));
  const LinkItems items;
  const std::string reordered =
      "zezudazudo://pair?n=Mac&p=mac&u=" + items.u + "&t=" + items.t + "&a=" + items.a + "&s=" + items.s + "&v=1";
  EXPECT_EQ(PairingInvitation::fromText(reordered), PairingInvitation::fromText(items.text()));
}

TEST(PairingLink, PastedTextIsTrimmedAtBothEndsOnly) {
  const std::string link = invitation("Ann's Mac").link().text();
  // Trimming covers U+00A0 and U+3000 as well as ASCII whitespace and line ends.
  for (const std::string& pasted : std::vector<std::string>{link, "  " + link + "\n", "\t\r\n" + link + " \u00a0\u3000", link + "\r\n"}) {
    EXPECT_EQ(PairingInvitation::fromText(pasted), invitation("Ann's Mac")) << pasted;
  }
  std::string inner = link;
  inner.insert(inner.find("&t="), " ");
  for (const std::string& bad : std::vector<std::string>{inner, link.substr(0, 20) + "\n" + link.substr(20), std::string(""), std::string("  ")}) {
    EXPECT_FALSE(PairingInvitation::fromText(bad)) << bad;
  }
}

}  // namespace
