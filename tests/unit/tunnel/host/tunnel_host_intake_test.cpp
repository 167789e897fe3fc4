// The host's message intake through the test signaling server: each message a scripted
// controller sends is either answered with a reply of some kind or dropped without a word.

#include <gtest/gtest.h>

#include <functional>

#include "platform/base64.h"
#include "unit/tunnel/host/host_fixture.h"

namespace {

using testing_support::HostTest;
using testing_support::ScriptedController;
using tunnel::DeviceIdentity;
using tunnel::SignedBody;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;

class HostIntakeTest : public HostTest {};

// A refusal counts as success for intake here: it shows that the message passed the checks and was
// handled. A message that fails a check gets no reply, so its sender learns nothing. The cases
// share one host and two controllers, which works because the replies are looked up by message id.
TEST_F(HostIntakeTest, EachMessageIsAnsweredOrDroppedSilently) {
  startOnline();
  auto& paired = controller(true);
  auto& stranger = controller(false);
  const DeviceIdentity other;

  struct Case {
    std::string name;
    ScriptedController* sender;
    // Called just before sending, so the id and the time are those of the moment the case runs,
    // not of the moment the table is built.
    std::function<TunnelMessage()> make;
    const DeviceIdentity* signer = nullptr;  // the sender's own identity when null
    std::optional<Kind> reply;               // none: no reply
  };
  const auto at = [&](double offset) {
    // The offset is copied because it is a parameter of the outer lambda and is gone when the
    // inner one runs; the rest refers to objects that live as long as the test. The limit is open
    // on both sides: 299.9 s off is still taken, 300 s off is dropped.
    return [&, offset] {
      auto made = probe(paired);
      made.time = clock_.now() + offset;
      return made;
    };
  };
  const std::vector<Case> cases = {
      {"an offer from a paired device", &paired, [&] { return message(Kind::offer, paired); }, nullptr, Kind::answer},
      {"an offer from an unknown device", &stranger, [&] { return message(Kind::offer, stranger); }, nullptr,
       std::nullopt},
      {"an offer from an unknown device carrying its keys", &stranger,
       [&] {
         auto made = message(Kind::offer, stranger);
         made.keys = stranger.identity().publicKeys();
         return made;
       },
       nullptr, std::nullopt},
      {"a pairing request from an unknown device", &stranger,
       [&] {
         // The host has no stored keys for this device, so the request brings its own, and the
         // signature can be checked against them.
         auto made = probe(stranger);
         made.keys = stranger.identity().publicKeys();
         return made;
       },
       nullptr, Kind::refused},
      {"a pairing request whose keys hash to another ID", &stranger,
       [&] {
         auto made = probe(stranger);
         // Signed by the same identity whose keys it carries, so the signature fits those keys.
         // What does not fit is the sender's ID, which has to be derived from them.
         made.keys = other.publicKeys();
         return made;
       },
       &other, std::nullopt},
      {"a pairing request whose keys are not 32 bytes", &stranger,
       [&] {
         auto made = probe(stranger);
         // Only the first key has a wrong length, 31 bytes instead of 32.
         made.keys = tunnel::PeerKeys(platform::Bytes(31, 1), platform::Bytes(32, 2));
         return made;
       },
       nullptr, std::nullopt},
      {"a message for another device", &paired,
       [&] {
         auto made = probe(paired);
         // Changed before signing, so the signature covers the wrong address and the drop is due
         // to the address alone.
         made.to = other.deviceID();
         return made;
       },
       nullptr, std::nullopt},
      {"a message naming another sender", &paired,
       [&] {
         auto made = probe(paired);
         made.from = other.deviceID();
         return made;
       },
       nullptr, std::nullopt},
      {"300 s late", &paired, at(-300), nullptr, std::nullopt},
      {"300 s early", &paired, at(300), nullptr, std::nullopt},
      {"299.9 s late", &paired, at(-299.9), nullptr, Kind::refused},
      {"299.9 s early", &paired, at(299.9), nullptr, Kind::refused},
      {"a signature by another key", &paired, [&] { return probe(paired); }, &other, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto sent = test.make();
    test.sender->send(sent, test.signer);
    if (test.reply) {
      const auto replies = test.sender->waitForReplies(sent.id);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].kind, *test.reply);
      EXPECT_EQ(replies[0].to, test.sender->deviceID());
      EXPECT_EQ(replies[0].from, hostIdentity_.deviceID());
    } else {
      expectNoReply(*test.sender, sent.id);
    }
  }
  EXPECT_EQ(paired.unverified() + stranger.unverified(), 0);
}

TEST_F(HostIntakeTest, AnIdIsRefusedFor600Seconds) {
  startOnline();
  auto& paired = controller(true);
  auto first = probe(paired);
  paired.send(first);
  ASSERT_EQ(paired.waitForReplies(first.id).size(), 1u);

  // The same id in a newly written message, first 599 s later, then 600 s after it was seen.
  clock_.advance(599);
  auto again = first;
  // Without a new time the message would be 599 s old and dropped for its age, which would say
  // nothing about its id.
  again.time = clock_.now();
  paired.send(again);
  expectNoReply(paired, first.id, 1);

  clock_.advance(1);
  again.time = clock_.now();
  // Answered 600 s after the first message although a repeat came 1 s ago: a dropped repeat does
  // not start the 600 s again.
  paired.send(again);
  // Counts all the replies to this id, the one from the start of the test included, hence 2.
  EXPECT_EQ(paired.waitForReplies(first.id, 2).size(), 2u);
}

TEST_F(HostIntakeTest, OnlyAMessageThatPassesEveryCheckUsesUpItsId) {
  startOnline();
  auto& paired = controller(true);

  // A broken signature: the real message with the same id is still taken.
  const auto real = probe(paired);
  auto body = real.signedBy(paired.identity());
  // Picks a character that differs from the present one, whatever that is. The signature stays
  // readable base64url of the same length, so it fails when it is verified, not when it is
  // decoded.
  body.signature[10] = body.signature[10] == 'A' ? 'B' : 'A';
  paired.sendBody(hostIdentity_.deviceID(), real.id, body);
  expectNoReply(paired, real.id);
  paired.send(real);
  ASSERT_EQ(paired.waitForReplies(real.id).size(), 1u);

  // Replies addressed to the host are dropped after their ids are recorded.
  for (const Kind kind : {Kind::paired, Kind::waiting, Kind::answer, Kind::refused}) {
    SCOPED_TRACE(std::string(tunnel::rawValue(kind)));
    auto reply = message(kind, paired);
    paired.send(reply);
    expectNoReply(paired, reply.id);
    auto request = probe(paired);
    // Under an id of its own this request would be answered, as the probes in the other tests are.
    // The silence therefore shows that the dropped reply used up the id.
    request.id = reply.id;
    paired.send(request);
    expectNoReply(paired, reply.id);
  }
}

TEST_F(HostIntakeTest, AMalformedBodyLeavesTheHostOnline) {
  startOnline();
  auto& paired = controller(true);
  const std::vector<SignedBody> bodies = {
      {"not base64url!", "AAAA"},
      {platform::base64URLEncode(platform::toBytes("{\"kind\":")), "AAAA"},
      {"", ""},
  };
  for (const auto& body : bodies) paired.sendBody(hostIdentity_.deviceID(), platform::randomUUID(), body);
  // A message that is signed but is no tunnel message at all.
  const auto junk = platform::toBytes("[1,2,3]");
  // A signature covers the context string followed by the message bytes. Built the same way here,
  // it is valid, so the host gets past the signature and stops at the content.
  platform::Bytes signedBytes = platform::toBytes(TunnelMessage::signatureContext);
  platform::append(signedBytes, junk);
  paired.sendBody(hostIdentity_.deviceID(), platform::randomUUID(),
                  {platform::base64URLEncode(junk), platform::base64URLEncode(paired.identity().sign(signedBytes))});

  const auto after = probe(paired);
  paired.send(after);
  ASSERT_EQ(paired.waitForReplies(after.id).size(), 1u);
  // One online report in the whole test means that the session was never lost and set up again in
  // between.
  EXPECT_EQ(countStatus(Status::online()), 1u);
  EXPECT_EQ(statuses().back().value, Status::online());
  EXPECT_TRUE(logLines("Signaling closed: ").empty());
}

}  // namespace
