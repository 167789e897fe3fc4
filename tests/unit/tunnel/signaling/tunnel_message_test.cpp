/*
 * Checks how a TunnelMessage becomes JSON text and back, and how that text is signed and verified
 * as a SignedBody. A signature covers a fixed label followed by the exact payload bytes, while
 * only the payload and the signature travel. Verification therefore works on the received bytes
 * and decodes them afterwards, never on a fresh encoding. Decoding gives an empty optional for
 * malformed input, whereas a message that cannot be encoded throws when it is signed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/tunnel_message.h"

namespace {

using nlohmann::json;
using platform::Bytes;
using tunnel::Candidate;
using tunnel::DeviceIdentity;
using tunnel::SignedBody;
using tunnel::TunnelMessage;

// Sets the five required fields and nothing else. The quarter second in the time is exact in
// binary, so its text form is predictable.
TunnelMessage bare(TunnelMessage::Kind kind = TunnelMessage::Kind::waiting) {
  TunnelMessage message;
  message.kind = kind;
  message.from = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
  message.to = "bbbbbbbbbbbbbbbbbbbbbbbbbb";
  message.time = 1765878123.25;
  message.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  return message;
}

// Sets the eight optional fields on top of the five required ones. The quotes and the non-ASCII
// letter in the name need care in JSON, and 65535 is the highest port.
TunnelMessage full() {
  TunnelMessage message = bare(TunnelMessage::Kind::offer);
  message.token = "AAECAwQFBgcICQoLDA0ODw";
  message.keys = tunnel::PeerKeys(Bytes(32, 1), Bytes(32, 2));
  message.name = "Ann \"the\" iPad \u00e9";
  message.platform = "windows";
  message.candidates = std::vector<Candidate>{{Candidate::Kind::host, "127.0.0.1", 5000},
                                              {Candidate::Kind::reflexive, "::1", 65535}};
  message.relay = tunnel::RelayTicket("relay.example", 3478, Bytes(16, 0xFF));
  message.reason = "declined";
  message.service = "capture";
  return message;
}

std::optional<TunnelMessage> decode(const std::string& text) { return TunnelMessage::decode(platform::view(text)); }

TEST(TunnelMessage, AbsentFieldsAreLeftOut) {
  const std::string text = bare().encode();
  // Compares the whole text, which pins the order of the keys and shows that absent optionals are
  // omitted and not written as null.
  EXPECT_EQ(text, R"({"kind":"waiting","from":"aaaaaaaaaaaaaaaaaaaaaaaaaa","to":"bbbbbbbbbbbbbbbbbbbbbbbbbb",)"
                  R"("time":1765878123.25,"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
  EXPECT_EQ(decode(text), bare());
}

TEST(TunnelMessage, EveryFieldRoundTrips) {
  const json object = json::parse(full().encode());
  // Five required and eight optional fields make 13. A new field has to be added to full() and to
  // this count.
  EXPECT_EQ(object.size(), 13u);
  EXPECT_EQ(object.at("keys").at("signing"), platform::base64Encode(Bytes(32, 1)));
  // Keys and session use the standard Base64 alphabet, unlike the outer SignedBody. Bytes of 0xFF
  // make the difference visible, as they encode to '/' where the URL alphabet has '_'.
  EXPECT_EQ(object.at("relay").at("session"), platform::base64Encode(Bytes(16, 0xFF)));
  EXPECT_EQ(decode(full().encode()), full());

  TunnelMessage emptyList = bare(TunnelMessage::Kind::offer);
  emptyList.candidates = std::vector<Candidate>{};
  EXPECT_NE(emptyList.encode().find(R"("candidates":[])"), std::string::npos);
  const auto read = decode(emptyList.encode());
  ASSERT_TRUE(read && read->candidates);
  EXPECT_TRUE(read->candidates->empty());
  // An empty candidate list and no list are different messages, so the encoder must not drop the
  // empty one.
  EXPECT_NE(*read, bare(TunnelMessage::Kind::offer));
}

TEST(TunnelMessage, ReadsWhatOtherEncodersWrite) {
  // Other key order, spacing, escapes, integer time, null optionals and unknown keys.
  const auto read = decode(
      "{ \"id\" : \"x\", \"time\": 1765878123, \"to\":\"b\\/c\", \"from\":\"\\u0061\", \"kind\":\"answer\",\n"
      "  \"service\": null, \"candidates\": [{\"port\":1,\"ip\":\"::1\",\"kind\":\"host\",\"extra\":0}], \"x\": {} }");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, TunnelMessage::Kind::answer);
  EXPECT_EQ(read->from, "a");
  EXPECT_EQ(read->to, "b/c");
  EXPECT_EQ(read->time, 1765878123.0);
  // A null optional reads as absent, just as if the key were missing.
  EXPECT_FALSE(read->service);
  ASSERT_TRUE(read->candidates);
  EXPECT_EQ(read->candidates->at(0), Candidate(Candidate::Kind::host, "::1", 1));
}

TEST(TunnelMessage, MalformedMessagesDoNotDecode) {
  // The required fields apart from kind, so each case below can add its own kind and its own
  // fault.
  const std::string required = R"("from":"a","to":"b","time":1,"id":"i")";
  // The kind must match exactly in case and spacing. Required fields must be present with the
  // right type, and an optional field that is present but malformed spoils the whole message
  // instead of being skipped. 1e999 overflows a double, 70000 exceeds the port range, and the byte
  // 0xFF is not valid UTF-8. Cut-off text and text after the closing brace fail as well.
  for (const std::string& bad : std::vector<std::string>{
           R"({"kind":"Pair",)" + required + "}",
           R"({"kind":"hello",)" + required + "}",
           R"({"kind":"pair ",)" + required + "}",
           R"({"kind":1,)" + required + "}",
           R"({"from":"a","to":"b","time":1,"id":"i"})",
           R"({"kind":"pair","to":"b","time":1,"id":"i"})",
           R"({"kind":"pair","from":"a","to":"b","id":"i"})",
           R"({"kind":"pair","from":"a","to":"b","time":"1","id":"i"})",
           R"({"kind":"pair","from":"a","to":"b","time":1e999,"id":"i"})",
           R"({"kind":"pair","from":"a","to":"b","time":1,"id":7})",
           R"({"kind":"pair",)" + required + R"(,"name":5})",
           R"({"kind":"pair",)" + required + R"(,"keys":{"signing":"AA=="}})",
           R"({"kind":"pair",)" + required + R"(,"keys":"x"})",
           R"({"kind":"offer",)" + required + R"(,"candidates":{}})",
           R"({"kind":"offer",)" + required + R"(,"candidates":[{"kind":"relay","ip":"x","port":1}]})",
           R"({"kind":"offer",)" + required + R"(,"candidates":[{"kind":"host","ip":"x","port":70000}]})",
           R"({"kind":"offer",)" + required + R"(,"relay":{"server":"x","port":1,"session":"!"}})",
           R"({"kind":"pair",)" + required,
           R"({"kind":"pair",)" + required + "} x",
           R"(["pair"])",
           "{\"kind\":\"pair\"," + required + ",\"name\":\"\xff\"}",
           "",
       }) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(TunnelMessage, KindsAreTheSixRawValues) {
  using Kind = TunnelMessage::Kind;
  for (const Kind kind : {Kind::pair, Kind::paired, Kind::offer, Kind::waiting, Kind::answer, Kind::refused}) {
    // Goes from kind to text and back, so two kinds sharing one text would be noticed.
    EXPECT_EQ(tunnel::messageKind(tunnel::rawValue(kind)), kind);
  }
  EXPECT_EQ(tunnel::rawValue(Kind::refused), "refused");
  EXPECT_FALSE(tunnel::messageKind("Refused"));
}

TEST(TunnelMessage, TimesThatJSONCannotCarryAreNotSigned) {
  TunnelMessage message = bare();
  // JSON has no number for infinity. Signing must throw here, not sign some substitute value.
  message.time = std::numeric_limits<double>::infinity();
  EXPECT_THROW(message.signedBy(DeviceIdentity()), tunnel::JsonEncodingError);
  // Puts back a valid time, so that the next throw can only come from the name.
  message.time = 1;
  message.name = "\xC3";  // not UTF-8
  EXPECT_THROW(message.signedBy(DeviceIdentity()), tunnel::JsonEncodingError);
}

// Members are initialised in the order of their declaration: body needs sender, and payload is
// decoded from body. Reordering them would use members before they exist.
class SignedMessage : public ::testing::Test {
 protected:
  const DeviceIdentity sender;
  const SignedBody body = full().signedBy(sender);
  const Bytes payload = *platform::base64URLDecode(body.payload);

  // Swaps the payload but keeps the old signature, as if the body had been altered on its way.
  static SignedBody withPayload(const SignedBody& body, const Bytes& bytes) {
    return {platform::base64URLEncode(bytes), body.signature};
  }
  // Builds a body by hand: the label goes into the signed bytes but not into the transmitted
  // payload, so a verifier must supply the same label itself.
  static SignedBody overBytes(const DeviceIdentity& identity, std::string_view label, const Bytes& payload) {
    Bytes bytes = platform::toBytes(label);
    platform::append(bytes, payload);
    return {platform::base64URLEncode(payload), platform::base64URLEncode(identity.sign(bytes))};
  }
};

TEST_F(SignedMessage, SignsTheLabelAndTheExactPayload) {
  EXPECT_EQ(TunnelMessage::signatureContext.size(), 22u);
  EXPECT_EQ(platform::toString(payload), full().encode());
  EXPECT_EQ(body.payload.find_first_of("+/="), std::string::npos);
  // An Ed25519 signature has 64 bytes. The first 63 make 84 characters and the last one makes two
  // more, 86 in all without padding.
  EXPECT_EQ(body.signature.size(), 86u);
  EXPECT_EQ(TunnelMessage::verified(body, sender.publicKeys()), full());
  // Ed25519 is deterministic: the same key and bytes give the same signature, so the two can be
  // compared directly.
  EXPECT_EQ(overBytes(sender, "zezudazudo-message-v1:", payload).signature, body.signature);
}

TEST_F(SignedMessage, VerificationFailsForAnyOtherBytesOrSigner) {
  // Flipping one bit in every seventh byte samples the whole payload at little cost. Some of the
  // altered texts are still valid JSON, for example with another letter in a name, so the
  // signature has to catch them.
  for (std::size_t i = 0; i < payload.size(); i += 7) {
    Bytes flipped = payload;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(TunnelMessage::verified(withPayload(body, flipped), sender.publicKeys())) << i;
  }
  EXPECT_FALSE(TunnelMessage::verified(body, DeviceIdentity().publicKeys()));
  EXPECT_FALSE(TunnelMessage::verified(full().signedBy(DeviceIdentity()), sender.publicKeys()));
  EXPECT_FALSE(TunnelMessage::verified(overBytes(sender, "", payload), sender.publicKeys()));
  // The login label keeps the two uses of one key apart: a signature made for a login does not
  // pass as one for a message.
  EXPECT_FALSE(TunnelMessage::verified(overBytes(sender, "zezudazudo-signal-v1:", payload), sender.publicKeys()));
  EXPECT_FALSE(TunnelMessage::verified({body.payload, body.signature.substr(1)}, sender.publicKeys()));
  EXPECT_FALSE(TunnelMessage::verified({body.payload + "!", body.signature}, sender.publicKeys()));
  // An Ed25519 public key has 32 bytes. A key of 31 must give no message, not an exception.
  EXPECT_FALSE(TunnelMessage::verified(body, tunnel::PeerKeys(Bytes(31, 1), Bytes(32, 1))));
}

TEST_F(SignedMessage, VerifiesTheBytesAsReceivedNotARecoding) {
  // Another encoder's spacing and key order: re-encoding would give other bytes.
  const std::string foreign = R"({ "id": "i", "kind": "pair", "time": 1.50, "from": "a", "to": "b" })";
  const SignedBody signedForeign = overBytes(sender, TunnelMessage::signatureContext, platform::toBytes(foreign));
  const auto read = TunnelMessage::verified(signedForeign, sender.publicKeys());
  ASSERT_TRUE(read);
  // Encoding again would drop the spaces and write 1.5 for 1.50, so a verifier that re-encoded
  // would reject this valid signature.
  EXPECT_NE(read->encode(), foreign);
  EXPECT_EQ(read->time, 1.5);
  // A valid signature over bytes that are not a message still gives none.
  EXPECT_FALSE(TunnelMessage::verified(overBytes(sender, TunnelMessage::signatureContext, platform::toBytes("{}")),
                                       sender.publicKeys()));
}

TEST_F(SignedMessage, PaddingOfTheBase64URLTextDoesNotMatter) {
  std::string padded = body.payload;
  while (padded.size() % 4 != 0) padded += '=';
  // Two padding characters bring the 86 up to 88, a multiple of four.
  std::string signature = body.signature + "==";
  const SignedBody paddedBody{padded, signature};
  EXPECT_EQ(TunnelMessage::verified(paddedBody, sender.publicKeys()), full());
  EXPECT_EQ(TunnelMessage::peek(paddedBody), full());
}

TEST_F(SignedMessage, PeekIgnoresTheSignature) {
  // Peek returns the fields with no proof of who sent them, so its result must not be taken as
  // verified. The payload still has to decode and hold a complete message.
  EXPECT_EQ(TunnelMessage::peek({body.payload, "garbage"}), full());
  EXPECT_FALSE(TunnelMessage::peek({"not base64url!", body.signature}));
  EXPECT_FALSE(TunnelMessage::peek({platform::base64URLEncode(platform::toBytes("{}")), body.signature}));
}

TEST_F(SignedMessage, BodyJSON) {
  const json object = body;
  EXPECT_EQ(object, json({{"payload", body.payload}, {"signature", body.signature}}));
  // Key order does not matter and unknown keys are ignored, but a missing field, a wrong type or
  // an array instead of an object throws.
  EXPECT_EQ(json::parse(R"({"signature":"s","payload":"p","x":1})").get<SignedBody>(), (SignedBody{"p", "s"}));
  for (const char* bad : {R"({"payload":"p"})", R"({"payload":1,"signature":"s"})", "[]"}) {
    EXPECT_THROW(json::parse(bad).get<SignedBody>(), std::exception) << bad;
  }
}

}  // namespace
