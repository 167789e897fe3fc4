/*
 * Tests the encrypted datagram layer from sealing to replay checks, and then the sorting of raw
 * datagrams by kind. Most cipher tests use a Link, in which one cipher seals at a chosen counter
 * and its mirror opens the result, so the receiver's replay window is driven through real
 * datagrams. The shift test works on the window's words directly. The Datagram tests need no keys,
 * since recognition and the typed readers look only at the type, the length and the plain fields.
 */
#include <gtest/gtest.h>

#include "platform/little_endian.h"
#include "support/hex.h"
#include "tunnel/datagram.h"
#include "tunnel/replay_window.h"
#include "tunnel/transport_cipher.h"
#include "tunnel/tunnel_error.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using tunnel::ReplayWindow;
using tunnel::TransportCipher;
using tunnel::TunnelError;

// The two sides get the same keys in swapped order, so what one seals with is what the other opens
// with.
tunnel::NoiseIK::TransportKeys keysFor(bool initiator) {
  tunnel::NoiseIK::Key a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  return initiator ? tunnel::NoiseIK::TransportKeys{a, b} : tunnel::NoiseIK::TransportKeys{b, a};
}

// A sender and a receiver of one direction; the sender's counter is set to pick counters.
struct Link {
  TransportCipher sender{keysFor(true)};
  TransportCipher receiver{keysFor(false)};

  // Sealing reads sendCounter and then advances it, so setting it first fixes the counter in the
  // datagram. The 42 is the receiver index written in the header.
  Bytes sealAt(std::uint64_t counter, std::string_view text = "segment") {
    sender.sendCounter = counter;
    return sender.seal(platform::view(text), 42);
  }
  // True only if the datagram authenticates and its counter is new to the window. Delivering the
  // same counter twice therefore tests replay, as the keys and text are unchanged.
  bool deliver(std::uint64_t counter) { return receiver.open(sealAt(counter)).has_value(); }
};

TEST(TransportCipher, SealsTheSpecifiedLayout) {
  Link link;
  link.sender.sendCounter = 0x0102030405060708ull;
  const Bytes datagram = link.sender.seal(platform::view("abc"), 0xa1b2c3d4);
  // 13 header bytes, 3 of ciphertext and a 16-byte tag make 32.
  ASSERT_EQ(datagram.size(), 13u + 3 + 16);
  // Type 03, then the index and the counter, both little-endian. The distinct digits would show
  // any swapped byte.
  EXPECT_EQ(testing_support::toHex(ByteView(datagram).first(13)), "03d4c3b2a10807060504030201");
  EXPECT_EQ(link.sender.sendCounter, 0x0102030405060709ull);
  // The same bytes through the plain cipher with the header as associated data.
  const Bytes direct = platform::crypto::aeadSeal(link.sender.keys.send, tunnel::NoiseIK::nonce(0x0102030405060708ull),
                                                  platform::view("abc"), ByteView(datagram).first(13));
  EXPECT_EQ(Bytes(datagram.begin() + 13, datagram.end()), direct);
  EXPECT_EQ(link.receiver.open(datagram), platform::toBytes("abc"));
}

TEST(TransportCipher, RefusesShortAndAlteredDatagrams) {
  Link link;
  // 13 + 7 + 16 = 36 bytes, each of which is altered in turn.
  const Bytes good = link.sealAt(5);
  // Every byte is covered: the header is associated data, the rest is ciphertext and tag.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes changed = good;
    changed[i] ^= 0x01;
    EXPECT_FALSE(link.receiver.open(changed)) << "byte " << i;
  }
  // The window may move only after authentication. Otherwise a forged high counter could push
  // genuine datagrams out of it.
  EXPECT_FALSE(link.receiver.window.started) << "forged datagrams moved the window";
  for (std::size_t size : {0, 1, 12, 13, 28}) {
    EXPECT_FALSE(link.receiver.open(ByteView(good).first(size))) << size;
  }
  // 29 bytes are the least a datagram holds: the header and the tag of an empty plaintext.
  link.sender.sendCounter = 9;
  const Bytes empty = link.sender.seal({}, 42);
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_FALSE(link.receiver.open(ByteView(empty).first(28)));
  // An empty plaintext is a success with an empty value, which differs from the missing value that
  // means refusal.
  EXPECT_EQ(link.receiver.open(empty), Bytes{});
  // Counter 5 comes after 9 and still opens: it lies inside the window, and the altered copies did
  // not use it up.
  EXPECT_TRUE(link.receiver.open(good));
}

TEST(TransportCipher, SealLimit) {
  Link link;
  // kSealLimit is 2^64 − 2, the first counter that is refused.
  link.sender.sendCounter = TransportCipher::kSealLimit - 1;  // 2^64 − 3, the last one sealed
  const Bytes last = link.sender.seal(platform::view("x"), 1);
  EXPECT_EQ(tunnel::Wire::u64(last, 5), 0xFFFFFFFFFFFFFFFDull);
  EXPECT_TRUE(link.receiver.open(last));
  EXPECT_EQ(link.sender.sendCounter, 0xFFFFFFFFFFFFFFFEull);
  // Two attempts, because a refusal must leave the counter where it is; if it advanced, later
  // calls could wrap to 0 and reuse nonces.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      link.sender.seal(platform::view("x"), 1);
      ADD_FAILURE() << "sealed past the limit";
    } catch (const TunnelError& error) {
      EXPECT_EQ(error, TunnelError::closed());
    }
    EXPECT_EQ(link.sender.sendCounter, 0xFFFFFFFFFFFFFFFEull);
  }
  // A counter above the limit is refused too, so the check cannot be a plain equality with
  // kSealLimit.
  link.sender.sendCounter = ~std::uint64_t{0};
  EXPECT_THROW(link.sender.seal(platform::view("x"), 1), TunnelError);
}

TEST(ReplayWindow, EdgeCases) {
  {
    SCOPED_TRACE("the first counter is accepted whatever it is, counter 0 only once");
    Link link;
    const Bytes first = link.sealAt(0);
    EXPECT_TRUE(link.receiver.open(first));
    EXPECT_FALSE(link.receiver.open(first));
    Link other;
    // With no history there is no highest counter to compare with, so any first value sets it.
    EXPECT_TRUE(other.deliver(77777));
    EXPECT_EQ(other.receiver.window.highest, 77777u);
  }
  {
    SCOPED_TRACE("the window's bottom edge");
    Link link;
    ASSERT_TRUE(link.deliver(5000));
    // The window spans 1024 counters, the highest included: 5000 down to 3977. 3977 passes once,
    // and 3976 is too old even though it was never seen.
    EXPECT_TRUE(link.deliver(5000 - 1023));
    EXPECT_FALSE(link.deliver(5000 - 1023));
    EXPECT_FALSE(link.deliver(5000 - 1024));
  }
  {
    SCOPED_TRACE("out of order inside the window, each once");
    Link link;
    ASSERT_TRUE(link.deliver(100));
    // 101 moves the highest up by one in the middle of the sequence, so the marks already set must
    // shift with it for the repeats below to be caught.
    for (std::uint64_t c : {97, 99, 3, 98, 101, 50}) EXPECT_TRUE(link.deliver(c)) << c;
    for (std::uint64_t c : {97, 99, 98, 101, 50, 100}) EXPECT_FALSE(link.deliver(c)) << c;
  }
  {
    SCOPED_TRACE("a jump far ahead clears the window");
    Link link;
    ASSERT_TRUE(link.deliver(10));
    // The jump is 5000, more than the 1024 bits kept, so no old mark survives. 10 is then refused
    // for its age, while 5000, ten behind the highest, is new and passes once.
    EXPECT_TRUE(link.deliver(5010));
    EXPECT_FALSE(link.deliver(10));
    EXPECT_TRUE(link.deliver(5000));
    EXPECT_FALSE(link.deliver(5000));
  }
  {
    SCOPED_TRACE("near the top of the counter range");
    Link link;
    ASSERT_TRUE(link.deliver(0xFFFFFFFFFFFFFFFDull));
    // The distance to the highest has to be worked out without overflow here; 0 counts as very
    // old, not as the next value after a wrap.
    EXPECT_TRUE(link.deliver(0xFFFFFFFFFFFFFFFDull - 1023));
    EXPECT_FALSE(link.deliver(0));
  }
}

TEST(ReplayWindow, ShiftsMoveWholeWordsAndCarryBits) {
  // A shift moves marks to higher positions, from word to word. Bits 0 and 63 of word 0 and bits 0
  // and 2 of word 1 are set, so both edges of a word are exercised.
  ReplayWindow window;
  window.bits[0] = 0x8000000000000001ull;
  window.bits[1] = 0x5;
  ReplayWindow by64 = window;
  // A whole-word move with no bits left over. It is a separate case because shifting a 64-bit
  // value by 64 is undefined in C++, so a carry computed as 64 minus the remainder would fail
  // here.
  by64.shift(64);
  EXPECT_EQ(by64.bits[0], 0u);
  EXPECT_EQ(by64.bits[1], 0x8000000000000001ull);
  EXPECT_EQ(by64.bits[2], 0x5u);

  ReplayWindow by65 = window;
  // One word plus one bit: word 2 gets the carry from word 0 and the moved 0x5, 0x1 | 0xA = 0xB.
  by65.shift(65);
  EXPECT_EQ(by65.bits[0], 0u);
  EXPECT_EQ(by65.bits[1], 0x2u);              // bit 0 of word 0 -> bit 1 of word 1
  EXPECT_EQ(by65.bits[2], 0x1u | (0x5u << 1));  // bit 63 of word 0 -> bit 0 of word 2

  ReplayWindow top = window;
  top.bits[15] = ~std::uint64_t{0};
  top.shift(1);
  EXPECT_EQ(top.bits[15], ~std::uint64_t{0} << 1);  // bits past 1023 are lost
  ReplayWindow cleared = window;
  // Shifting by the full width must clear all 16 words and not index past the array.
  cleared.shift(1024);
  EXPECT_EQ(cleared.bits, (std::array<std::uint64_t, 16>{}));
}

TEST(Datagram, ProbeAndRelayedWrapper) {
  const Bytes probe = tunnel::Wire::probe();
  ASSERT_EQ(probe.size(), 9u);
  EXPECT_EQ(probe[0], 0x04);
  // Eight bytes follow the type, and they differ from one probe to the next.
  EXPECT_NE(probe, tunnel::Wire::probe());

  const Bytes session(16, 0xab);
  const Bytes wrapped = tunnel::Wire::relayed(probe, session, 1);
  // The wrapper adds 18 bytes: 0xF0, the 16-byte session and the role at index 17. The inner
  // datagram follows unchanged.
  ASSERT_EQ(wrapped.size(), 18u + 9);
  EXPECT_EQ(wrapped[0], 0xF0);
  EXPECT_EQ(wrapped[17], 1);
  EXPECT_EQ(Bytes(wrapped.begin() + 18, wrapped.end()), probe);
}

TEST(Datagram, RecognitionOrder) {
  using Kind = tunnel::Recognised::Kind;
  const Bytes session(16, 0x5a);
  Bytes stun = testing_support::fromHex("000100002112a442 000102030405060708090a0b");
  // 29 bytes is the smallest data datagram, 13 of header and 16 of tag. Recognition does not
  // decrypt, so zeros will do.
  Bytes data(29, 0);
  data[0] = 0x03;
  struct Case {
    const char* name;
    Bytes datagram;
    Kind kind;
    bool relayed;
  };
  // Only one wrapper is removed, so a wrapper inside a wrapper is dropped, as is one with nothing
  // inside. A dropped inner datagram also reports no relay. The wrapped STUN request is dropped
  // because its first byte, 00, is no packet type.
  const Case cases[] = {
      {"empty", {}, Kind::dropped, false},
      {"stun", stun, Kind::stun, false},
      {"init", Bytes{0x01, 0, 0}, Kind::handshakeInit, false},
      {"reply", Bytes{0x02}, Kind::handshakeReply, false},
      {"data", data, Kind::data, false},
      {"probe", tunnel::Wire::probe(), Kind::dropped, false},
      {"unknown", Bytes{0x05, 1, 2}, Kind::dropped, false},
      {"relayed data", tunnel::Wire::relayed(data, session, 0), Kind::data, true},
      {"relayed 1-byte inner", tunnel::Wire::relayed(Bytes{0x01}, session, 7), Kind::handshakeInit, true},
      {"18-byte wrapper", tunnel::Wire::relayed({}, session, 0), Kind::dropped, false},
      {"wrapped wrapper", tunnel::Wire::relayed(tunnel::Wire::relayed(data, session, 0), session, 0), Kind::dropped, false},
      {"wrapped probe", tunnel::Wire::relayed(tunnel::Wire::probe(), session, 0), Kind::dropped, false},
      // The inner datagram is not tested for STUN.
      {"wrapped stun", tunnel::Wire::relayed(stun, session, 0), Kind::dropped, false},
  };
  for (const auto& c : cases) {
    const auto result = tunnel::recognise(c.datagram);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(result.relay.has_value(), c.relayed) << c.name;
  }
  // Role 7 comes back as it was sent, and the datagram returned is the inner one without its 18
  // bytes.
  const Bytes wrapped = tunnel::Wire::relayed(data, session, 7);
  const auto relayed = tunnel::recognise(wrapped);
  ASSERT_TRUE(relayed.relay);
  EXPECT_EQ(Bytes(relayed.relay->session.begin(), relayed.relay->session.end()), session);
  EXPECT_EQ(relayed.relay->role, 7);
  EXPECT_EQ(Bytes(relayed.datagram.begin(), relayed.datagram.end()), data);
}

TEST(Datagram, TypedReadersTakeTheHeadAndRefuseWhatIsTooShortOrOfAnotherType) {
  const Bytes message1(96, 0x11);
  const Bytes init = tunnel::Wire::handshakeInit(0x04030201, message1);
  const auto readInit = tunnel::readHandshakeInit(init);
  ASSERT_TRUE(readInit);
  EXPECT_EQ(readInit->initiatorIndex, 0x04030201u);
  EXPECT_EQ(Bytes(readInit->message.begin(), readInit->message.end()), message1);
  EXPECT_FALSE(tunnel::readHandshakeInit(ByteView(init).first(init.size() - 1)));
  // Long enough but of the wrong type, so the type byte must be what refuses it.
  EXPECT_FALSE(tunnel::readHandshakeReply(init));

  const Bytes message2(48, 0x22);
  // The responder's index comes first; 7 and 9 differ so that a swap would show.
  const Bytes reply = tunnel::Wire::handshakeReply(7, 9, message2);
  const auto readReply = tunnel::readHandshakeReply(reply);
  ASSERT_TRUE(readReply);
  EXPECT_EQ(readReply->responderIndex, 7u);
  EXPECT_EQ(readReply->initiatorIndex, 9u);
  EXPECT_EQ(readReply->message.size(), 48u);
  EXPECT_FALSE(tunnel::readHandshakeReply(ByteView(reply).first(reply.size() - 1)));

  // 0x03, index 5, counter 2^40 + 1, then a 16-byte tag and nothing else.
  Bytes data = testing_support::fromHex("03 05000000 0100000000010000");
  // Fills the 16 tag bytes with a dummy value. The reader only splits the datagram, so it accepts
  // a tag that would not authenticate.
  data.resize(29, 0xee);
  const auto readData = tunnel::readData(data);
  ASSERT_TRUE(readData);
  EXPECT_EQ(readData->receiverIndex, 5u);
  EXPECT_EQ(readData->counter, (std::uint64_t{1} << 40) + 1);
  EXPECT_EQ(readData->header.size(), 13u);
  EXPECT_EQ(readData->sealed.size(), 16u);
  EXPECT_FALSE(tunnel::readData(ByteView(data).first(28)));
  data[0] = 0x02;
  EXPECT_FALSE(tunnel::readData(data));
}

TEST(Datagram, PacketTypes) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // The known values are 1 to 4 and 0xF0.
  for (int raw = 0; raw < 256; ++raw) {
    const auto type = tunnel::packetType(static_cast<std::uint8_t>(raw));
    const bool known = raw >= 1 && raw <= 4;
    EXPECT_EQ(type.has_value(), known || raw == 0xF0) << raw;
    if (type) {
      EXPECT_EQ(static_cast<int>(*type), raw);
    }
  }
}

}  // namespace
