/*
 * Runs both sides of the Noise IK handshake in memory and checks them against vectors and against
 * each other. An Initiator is built with the responder's public key and makes message 1 on
 * construction; respond reads it, hands the initiator's static key and payload to accept, and
 * returns message 2 with its own traffic keys; finish reads message 2 and gives the initiator the
 * mirrored keys. Both sides keep a running hash of what went before, so a difference in prologue,
 * keys or bytes makes decryption fail.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/random.h"
#include "support/hex.h"
#include "support/program_paths.h"
#include "tunnel/datagram.h"
#include "tunnel/noise_ik.h"
#include "tunnel/tunnel_error.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using testing_support::fromHex;
using testing_support::toHex;
using tunnel::TunnelError;
namespace NoiseIK = tunnel::NoiseIK;
namespace crypto = platform::crypto;

Bytes hexOf(const nlohmann::json& text) { return fromHex(text.get<std::string>()); }

// The hex must decode to no more bytes than a Key holds, since the copy is bounded by the input; a
// shorter value would leave zeros at the end.
NoiseIK::Key key(const std::string& hex) {
  const Bytes bytes = fromHex(hex);
  NoiseIK::Key out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

NoiseIK::Key freshKey() {
  NoiseIK::Key out{};
  platform::randomFill(out);
  return out;
}

// Returns Bytes rather than the array so that the result compares directly with the static keys
// the handshake reports.
Bytes publicOf(const NoiseIK::Key& privateKey) {
  const auto raw = crypto::x25519PublicKey(privateKey);
  return Bytes(raw.begin(), raw.end());
}

// A Noise transport message: the payload sealed with the counter as nonce and no
// associated data.
Bytes transport(const NoiseIK::Key& k, std::uint64_t counter, ByteView payload) {
  return crypto::aeadSeal(k, NoiseIK::nonce(counter), payload, {});
}

TEST(NoiseIK, PublishedVectors) {
  std::ifstream file(testing_support::besideThisProgram(ZEZ_TEST_DATA_DIR "/noise-ik-25519-chachapoly-sha256.json"));
  ASSERT_TRUE(file) << "vector file missing";
  const auto vectors = nlohmann::json::parse(file).at("vectors");
  // Pins the count, because an empty list would let the loop below pass without checking anything.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.at("init_prologue").get<std::string>());
    ASSERT_EQ(v.at("protocol_name"), NoiseIK::protocolName);
    const auto& messages = v.at("messages");
    const Bytes prologue = fromHex(v.at("init_prologue").get<std::string>());
    // One prologue is passed to both sides below, which is valid only while the vector gives them
    // the same one.
    ASSERT_EQ(prologue, fromHex(v.at("resp_prologue").get<std::string>()));
    const auto responderStatic = key(v.at("resp_static"));
    ASSERT_EQ(toHex(publicOf(responderStatic)), v.at("init_remote_static"));

    // The fixed ephemeral key makes message 1 reproducible; with a random one the ciphertext could
    // not be compared with the vector.
    const NoiseIK::Initiator initiator(key(v.at("init_static")), hexOf(v.at("init_remote_static")),
                                       hexOf(messages[0].at("payload")), prologue, key(v.at("init_ephemeral")));
    EXPECT_EQ(toHex(initiator.message), messages[0].at("ciphertext"));

    // The expectations inside the callback would be skipped silently if accept were not called, so
    // the calls are counted.
    int accepted = 0;
    const auto responder = NoiseIK::respond(
        responderStatic, initiator.message, hexOf(messages[1].at("payload")),
        [&](ByteView initiatorStatic, ByteView payload) {
          ++accepted;
          EXPECT_EQ(Bytes(initiatorStatic.begin(), initiatorStatic.end()), publicOf(key(v.at("init_static"))));
          EXPECT_EQ(toHex(payload), messages[0].at("payload"));
        },
        prologue, key(v.at("resp_ephemeral")));
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(toHex(responder.reply), messages[1].at("ciphertext"));

    const auto finished = initiator.finish(responder.reply);
    EXPECT_EQ(toHex(finished.payload), messages[1].at("payload"));
    EXPECT_EQ(finished.handshakeHash, responder.handshakeHash);
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(toHex(finished.handshakeHash), v.at("handshake_hash"));
    }
    // The keys are crossed: what one side sends with, the other receives with. Equal send keys on
    // both sides would leave neither able to read the other.
    EXPECT_EQ(finished.keys.send, responder.keys.receive);
    EXPECT_EQ(finished.keys.receive, responder.keys.send);

    // Even messages go initiator to responder, odd ones back; each direction counts from 0.
    for (std::size_t i = 2; i < messages.size(); ++i) {
      const bool fromInitiator = i % 2 == 0;
      const auto& sendKey = fromInitiator ? finished.keys.send : responder.keys.send;
      // Messages 0 and 1 were the handshake, so message 2 has counter 0 from the initiator,
      // message 3 counter 0 from the responder, and message 4 counter 1 from the initiator.
      EXPECT_EQ(toHex(transport(sendKey, (i - 2) / 2, hexOf(messages[i].at("payload")))), messages[i].at("ciphertext"))
          << "message " << i;
    }
  }
}

// Members are initialised in the order they are declared, so responderPublic must stay after the
// private key it is computed from.
struct Pair {
  NoiseIK::Key initiatorStatic = freshKey();
  NoiseIK::Key responderStatic = freshKey();
  Bytes responderPublic = publicOf(responderStatic);
};

// Accept returns nothing: coming back normally means yes, and a refusal is made by throwing.
const NoiseIK::Accept acceptAll = [](ByteView, ByteView) {};

TEST(NoiseIK, SystemDatagramSizesAndKeys) {
  const Pair pair;
  Bytes timestamp(8, 0x11);
  const NoiseIK::Initiator initiator(pair.initiatorStatic, pair.responderPublic, timestamp);
  const Bytes init = tunnel::Wire::handshakeInit(7, initiator.message);
  // Message 1 is a 32-byte ephemeral key, the static key sealed to 48 bytes and the 8-byte
  // timestamp sealed to 24, in all 104; the datagram adds 5 bytes in front.
  EXPECT_EQ(init.size(), 109u);
  const auto readInit = tunnel::readHandshakeInit(init);
  ASSERT_TRUE(readInit);
  EXPECT_EQ(readInit->initiatorIndex, 7u);

  const auto responder = NoiseIK::respond(pair.responderStatic, readInit->message, {}, acceptAll);
  EXPECT_EQ(responder.payload, timestamp);
  EXPECT_EQ(responder.initiatorStatic, publicOf(pair.initiatorStatic));
  const Bytes reply = tunnel::Wire::handshakeReply(9, 7, responder.reply);
  // Message 2 is a 32-byte ephemeral key and a 16-byte tag over an empty payload, so 48 bytes; the
  // header takes 9, as it carries two indexes.
  EXPECT_EQ(reply.size(), 57u);
  const auto readReply = tunnel::readHandshakeReply(reply);
  ASSERT_TRUE(readReply);
  EXPECT_EQ(readReply->responderIndex, 9u);
  EXPECT_EQ(readReply->initiatorIndex, 7u);

  const auto finished = initiator.finish(readReply->message);
  EXPECT_TRUE(finished.payload.empty());
  EXPECT_EQ(finished.keys.send, responder.keys.receive);
  EXPECT_EQ(finished.keys.receive, responder.keys.send);
  // One key for both directions would repeat nonces, since each direction counts from 0.
  EXPECT_NE(finished.keys.send, finished.keys.receive);

  // Fresh ephemerals: a second handshake between the same devices gives other keys.
  const NoiseIK::Initiator again(pair.initiatorStatic, pair.responderPublic, timestamp);
  const auto secondResponder = NoiseIK::respond(pair.responderStatic, again.message, {}, acceptAll);
  EXPECT_NE(again.finish(secondResponder.reply).keys.send, finished.keys.send);
}

// False covers both a different TunnelError and no error at all; exceptions of other types pass
// through and fail the test.
bool failsWithHandshakeFailed(const std::function<void()>& work) {
  try {
    work();
  } catch (const TunnelError& error) {
    return error == TunnelError::handshakeFailed();
  }
  return false;
}

TEST(NoiseIK, EveryChangedByteFails) {
  const Pair pair;
  const NoiseIK::Initiator initiator(pair.initiatorStatic, pair.responderPublic, Bytes(8, 1));
  for (std::size_t i = 0; i < initiator.message.size(); ++i) {
    Bytes changed = initiator.message;
    // The top bit is the telling choice for byte 31, the last of the ephemeral key: X25519 ignores
    // that bit, so the shared secret stays the same and only the hash over the raw bytes exposes
    // the change.
    changed[i] ^= 0x80;
    bool accepted = false;
    EXPECT_TRUE(failsWithHandshakeFailed([&] {
      NoiseIK::respond(pair.responderStatic, changed, {}, [&](ByteView, ByteView) { accepted = true; });
    })) << "message 1 byte " << i;
    // Accept must run only after the whole message is authenticated, payload included, or a caller
    // could act on altered data.
    EXPECT_FALSE(accepted);
  }
  // The unchanged message is answered here, after the failed attempts, to obtain a genuine reply
  // for the second loop.
  const auto responder = NoiseIK::respond(pair.responderStatic, initiator.message, {}, acceptAll);
  for (std::size_t i = 0; i < responder.reply.size(); ++i) {
    Bytes changed = responder.reply;
    changed[i] ^= 0x80;
    EXPECT_TRUE(failsWithHandshakeFailed([&] { initiator.finish(changed); })) << "message 2 byte " << i;
  }
  // A failed finish leaves the initiator as it was; finishing twice gives the same keys.
  const auto first = initiator.finish(responder.reply);
  EXPECT_EQ(initiator.finish(responder.reply).keys.send, first.keys.send);
}

TEST(NoiseIK, ShortMessagesAndPayloadBounds) {
  const Pair pair;
  const NoiseIK::Initiator empty(pair.initiatorStatic, pair.responderPublic, {});
  // With no payload the message is 32 + 48 + 16 = 96 bytes, so the 95 used below is one short of
  // the minimum.
  ASSERT_EQ(empty.message.size(), NoiseIK::kMessage1Minimum);
  int calls = 0;
  const auto result = NoiseIK::respond(pair.responderStatic, empty.message, {}, [&](ByteView, ByteView payload) {
    ++calls;
    EXPECT_TRUE(payload.empty());
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.reply.size(), NoiseIK::kMessage2Minimum);

  EXPECT_TRUE(failsWithHandshakeFailed([&] {
    NoiseIK::respond(pair.responderStatic, ByteView(empty.message).first(95), {}, [&](ByteView, ByteView) { ++calls; });
  }));
  // Still 1: the short message was turned down before accept was reached.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(failsWithHandshakeFailed([&] { empty.finish(ByteView(result.reply).first(47)); }));
  // The datagram readers apply the same minimums themselves and report a short message with an
  // empty result instead of an exception.
  EXPECT_FALSE(tunnel::readHandshakeInit(tunnel::Wire::handshakeInit(1, ByteView(empty.message).first(95))));
  EXPECT_FALSE(tunnel::readHandshakeReply(tunnel::Wire::handshakeReply(1, 2, ByteView(result.reply).first(47))));
}

TEST(NoiseIK, WrongResponderOrRefusalGivesNoReply) {
  const Pair pair;
  const NoiseIK::Initiator initiator(pair.initiatorStatic, pair.responderPublic, Bytes(8, 2));
  bool accepted = false;
  EXPECT_TRUE(failsWithHandshakeFailed([&] {
    // Message 1 is sealed to the responder's static key, so another device cannot open the
    // initiator's identity and has nothing to pass to accept.
    NoiseIK::respond(freshKey(), initiator.message, {}, [&](ByteView, ByteView) { accepted = true; });
  }));
  EXPECT_FALSE(accepted);
  // Another prologue fails every handshake with this one.
  const NoiseIK::Initiator otherPrologue(pair.initiatorStatic, pair.responderPublic, {}, platform::view("other"),
                                         freshKey());
  EXPECT_TRUE(failsWithHandshakeFailed([&] { NoiseIK::respond(pair.responderStatic, otherPrologue.message, {}, acceptAll); }));
  // What accept throws comes out unchanged.
  try {
    // The distinct error lets a caller tell an unpaired device from a broken handshake.
    NoiseIK::respond(pair.responderStatic, initiator.message, {}, [](ByteView, ByteView) { throw TunnelError::notPaired(); });
    ADD_FAILURE() << "refused handshake answered";
  } catch (const TunnelError& error) {
    EXPECT_EQ(error, TunnelError::notPaired());
  }
}

TEST(NoiseIK, NonceAndHkdf) {
  // Four zero bytes come first, then the counter in little-endian order, so its lowest byte 08
  // leads.
  EXPECT_EQ(toHex(NoiseIK::nonce(0x0102030405060708ull)), "000000000807060504030201");
  // hkdf with an empty input, checked against an independent HMAC computation.
  const NoiseIK::Key ck{};
  const auto [out1, out2] = NoiseIK::hkdf(ck, {});
  const auto temp = crypto::hmacSha256(ck, {});
  const std::uint8_t one = 1;
  EXPECT_EQ(out1, crypto::hmacSha256(temp, ByteView(&one, 1)));
  // The second output chains on the first: its HMAC input is out1 followed by the byte 2, under
  // the same temporary key.
  Bytes second(out1.begin(), out1.end());
  second.push_back(2);
  EXPECT_EQ(out2, crypto::hmacSha256(temp, second));
}

}  // namespace
