/*
 * Pins the text, JSON and equality behaviour of two value types, a reachable address and a relay
 * session. Writing is checked against exact JSON strings, reading against well-formed, reordered
 * and malformed input, and a refused input must surface as an exception out of get(). Both types
 * also go into an unordered_set, which ties their hash to their equality. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "tunnel/candidate.h"
#include "tunnel/relay_ticket.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tunnel::Candidate;
using tunnel::RelayTicket;

// An address with colons is bracketed to set its own colons apart from the port's: 2001:db8::1
// with port 9 gives [2001:db8::1]:9. A host name such as mac.example is shown without its port.
TEST(Candidate, Description) {
  EXPECT_EQ(Candidate(Candidate::Kind::reflexive, "203.0.113.7", 4500).description(), "reflexive 203.0.113.7:4500");
  EXPECT_EQ(Candidate(Candidate::Kind::host, "2001:db8::1", 9).description(), "host [2001:db8::1]:9");
  EXPECT_EQ(Candidate(Candidate::Kind::host, "mac.example", 9).description(), "host mac.example");
}

TEST(Candidate, EqualityComparesTextsAsTexts) {
  const Candidate a(Candidate::Kind::host, "2001:db8::1", 9);
  const Candidate b(Candidate::Kind::host, "2001:0db8::1", 9);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Candidate(Candidate::Kind::reflexive, "2001:db8::1", 9));
  // The third insertion repeats a, so a size of two needs equal values to hash and compare alike.
  const std::unordered_set<Candidate> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Candidate, JsonForm) {
  const Candidate candidate(Candidate::Kind::reflexive, "198.51.100.4", 62000);
  // ordered_json keeps the order of insertion, so the dump pins the writer's key order; plain json
  // would sort the keys.
  const ordered_json encoded = candidate;
  EXPECT_EQ(encoded.dump(), R"({"kind":"reflexive","ip":"198.51.100.4","port":62000})");
  EXPECT_EQ(json::parse(R"({"port":62000,"ip":"198.51.100.4","kind":"reflexive","x":[]})").get<Candidate>(), candidate);
  // The ip text is not validated.
  EXPECT_EQ(json::parse(R"({"kind":"host","ip":"not an ip","port":0})").get<Candidate>().ip, "not an ip");
}

// 65535 is the last port accepted. 65536 and 70000 must fail rather than wrap: cut to sixteen
// bits, 65536 would read as 0.
TEST(Candidate, StrictReading) {
  for (const char* bad : {
           R"({"kind":"Host","ip":"1.2.3.4","port":1})",
           R"({"kind":"relay","ip":"1.2.3.4","port":1})",
           R"({"kind":"host","ip":"1.2.3.4","port":70000})",
           R"({"kind":"host","ip":"1.2.3.4","port":65536})",
           R"({"kind":"host","ip":"1.2.3.4","port":-1})",
           R"({"kind":"host","ip":"1.2.3.4","port":4500.5})",
           R"({"kind":"host","ip":"1.2.3.4","port":"4500"})",
           R"({"kind":"host","ip":7,"port":1})",
           R"({"kind":"host","port":1})",
           R"({"ip":"1.2.3.4","port":1})",
           R"("host")",
       }) {
    EXPECT_THROW(json::parse(bad).get<Candidate>(), std::exception) << bad;
  }
  EXPECT_EQ(json::parse(R"({"kind":"host","ip":"1.2.3.4","port":65535})").get<Candidate>().port, 65535);
  // A list with one bad entry fails as a whole.
  EXPECT_THROW(json::parse(R"([{"kind":"host","ip":"1.2.3.4","port":1},{"kind":"x","ip":"","port":1}])")
                   .get<std::vector<Candidate>>(),
               std::exception);
}

TEST(RelayTicket, JsonForm) {
  platform::Bytes session(16);
  // Runs from 0xf0 to 0xff, whose base64 contains '+', '/' and padding, so the expected text pins
  // the standard alphabet rather than the URL one.
  for (std::size_t i = 0; i < session.size(); ++i) session[i] = static_cast<std::uint8_t>(0xf0 + i);
  const RelayTicket ticket("relay.example", 3478, session);
  const ordered_json encoded = ticket;
  EXPECT_EQ(encoded.dump(), R"({"server":"relay.example","port":3478,"session":"8PHy8/T19vf4+fr7/P3+/w=="})");
  EXPECT_EQ(json::parse(encoded.dump()).get<RelayTicket>(), ticket);
  // Readers accept an escaped slash.
  EXPECT_EQ(json::parse(R"({"server":"relay.example","port":3478,"session":"8PHy8\/T19vf4+fr7\/P3+\/w=="})")
                .get<RelayTicket>(),
            ticket);
}

// Base64 of 20 unpadded characters holds 15 bytes and 24 with one '=' holds 17, one to each side
// of the 16 required. The 22-character text has enough for 16 but lacks its '==', so padding is
// required too.
TEST(RelayTicket, RefusesSessionsThatAreNotSixteenBytes) {
  for (const char* bad : {
           R"({"server":"r","port":1,"session":""})",
           R"({"server":"r","port":1,"session":"AAECAwQFBgcICQoLDA0O"})",
           R"({"server":"r","port":1,"session":"AAECAwQFBgcICQoLDA0ODxA="})",
           R"({"server":"r","port":1,"session":"AAECAwQFBgcICQoLDA0ODw"})",
           R"({"server":"r","port":70000,"session":"AAECAwQFBgcICQoLDA0ODw=="})",
           R"({"port":1,"session":"AAECAwQFBgcICQoLDA0ODw=="})",
       }) {
    EXPECT_THROW(json::parse(bad).get<RelayTicket>(), std::exception) << bad;
  }
  EXPECT_EQ(json::parse(R"({"server":"r","port":1,"session":"AAECAwQFBgcICQoLDA0ODw=="})").get<RelayTicket>().session.size(),
            16u);
}

TEST(RelayTicket, EqualityAndHashIncludeTheSession) {
  const RelayTicket a("r", 1, platform::Bytes(16, 1));
  const RelayTicket b("r", 1, platform::Bytes(16, 2));
  EXPECT_NE(a, b);
  const std::unordered_set<RelayTicket> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
