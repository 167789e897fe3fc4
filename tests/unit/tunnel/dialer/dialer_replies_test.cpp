/*
 * Checks two judgements on a signaling reply. authenticatedReply turns an envelope sender and a
 * signed body into a message or into nothing; judgeOfferReply returns normally to let the dial go
 * ahead or throws the TunnelError that ends the attempt. The first is driven by a table of replies
 * altered before or after signing, the second by a table of kinds, ids, services and reasons. No
 * server or running clock is involved, as the current time is passed in as a constant.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tunnel/device_identity.h"
#include "tunnel/dialer/dialer_replies.h"
#include "tunnel/tunnel_error.h"

namespace {

using tunnel::DeviceIdentity;
using tunnel::SignedBody;
using tunnel::TunnelError;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;

// Serves both as the message's time and as the reader's current time, so an unchanged reply has an
// age of zero.
constexpr double kNow = 1'765'000'000.0;

// The rejected cases rest on default-constructed identities having different keys and device ids.
struct Devices {
  DeviceIdentity mac;
  DeviceIdentity controller;
  DeviceIdentity stranger;

  TunnelMessage reply(Kind kind = Kind::answer) const {
    TunnelMessage message;
    message.kind = kind;
    message.from = mac.deviceID();
    message.to = controller.deviceID();
    message.time = kNow;
    message.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    return message;
  }
  // Reads as the controller would: the expected sender and keys are the Mac's, the expected
  // recipient is the controller.
  std::optional<TunnelMessage> read(const std::string& envelopeFrom, const SignedBody& body) const {
    return tunnel::authenticatedReply(envelopeFrom, body, mac.deviceID(), mac.publicKeys(), controller.deviceID(),
                                      kNow);
  }
};

TEST(DialerReplies, OnlyTheMacsFreshSignedRepliesToThisDeviceCount) {
  const Devices devices;
  struct Case {
    const char* what;
    std::function<std::pair<std::string, SignedBody>(const Devices&)> make;
    bool accepted;
  };
  // The change is made before signing, so the signature fits the changed message and a rejection
  // must come from a check of the changed field.
  const auto signedReply = [](const Devices& d, const std::function<void(TunnelMessage&)>& change) {
    TunnelMessage message = d.reply();
    change(message);
    return std::pair{d.mac.deviceID(), message.signedBy(d.mac)};
  };
  // The inner lambda copies offset, a parameter that is gone by the time the table's case runs.
  const auto withTime = [&](double offset) {
    return [=](const Devices& d) { return signedReply(d, [&](TunnelMessage& m) { m.time = kNow + offset; }); };
  };
  // The age limit is exclusive on both sides: 299.9 s ahead passes, 300 s does not.
  const Case cases[] = {
      {"as sent", [&](const Devices& d) { return signedReply(d, [](TunnelMessage&) {}); }, true},
      {"299 s behind", withTime(-299), true},
      {"299.9 s ahead", withTime(299.9), true},
      {"exactly 300 s behind", withTime(-300), false},
      {"exactly 300 s ahead", withTime(300), false},
      {"the server names another sender",
       [&](const Devices& d) { return std::pair{d.stranger.deviceID(), d.reply().signedBy(d.mac)}; }, false},
      {"signed by another key",
       [&](const Devices& d) { return std::pair{d.mac.deviceID(), d.reply().signedBy(d.stranger)}; }, false},
      {"payload not base64url",
       [&](const Devices& d) {
         // Spoiled after signing, unlike in signedReply: undecodable text must give no message
         // rather than an exception, which would end the test here.
         auto body = d.reply().signedBy(d.mac);
         body.payload += "*";
         return std::pair{d.mac.deviceID(), body};
       },
       false},
      {"signature not base64url",
       [&](const Devices& d) {
         auto body = d.reply().signedBy(d.mac);
         body.signature = "!";
         return std::pair{d.mac.deviceID(), body};
       },
       false},
      {"payload of another message under the signature",
       [&](const Devices& d) {
         // Payload and signature are each well-formed and made with the Mac's key but belong to
         // different messages, so only verifying one against the other can tell.
         auto body = d.reply().signedBy(d.mac);
         body.payload = d.reply(Kind::refused).signedBy(d.mac).payload;
         return std::pair{d.mac.deviceID(), body};
       },
       false},
      {"signed, but from another device",
       [&](const Devices& d) {
         // Envelope sender and signature are still the Mac's; the sender named inside the signed
         // payload is what disagrees.
         return signedReply(d, [&](TunnelMessage& m) { m.from = d.stranger.deviceID(); });
       },
       false},
      {"signed, but to another device",
       [&](const Devices& d) { return signedReply(d, [&](TunnelMessage& m) { m.to = d.stranger.deviceID(); }); },
       false},
  };
  for (const auto& c : cases) {
    const auto [from, body] = c.make(devices);
    const auto read = devices.read(from, body);
    EXPECT_EQ(read.has_value(), c.accepted) << c.what;
  }
  // Authentication does not judge the kind: a refusal passes as well, with its fields as they were
  // signed.
  const auto read = devices.read(devices.mac.deviceID(), devices.reply(Kind::refused).signedBy(devices.mac));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, devices.reply(Kind::refused));
}

TEST(DialerReplies, TheOutcomeOfAnOffersReply) {
  const std::string offer = "OFFER";
  struct Case {
    Kind kind;
    std::string id;
    std::optional<std::string> asked;
    std::optional<std::string> answerService;
    std::optional<std::string> reason;
    std::optional<TunnelError> expected;  // none: dial
  };
  const auto none = std::nullopt;
  // Reasons are matched exactly, capitals included: "declined" has an error of its own, while
  // "Declined" is passed on as signaling text. A missing reason becomes "refused", and the kinds
  // paired and offer are treated like refusals.
  const Case cases[] = {
      // The id is judged first, whatever the kind.
      {Kind::answer, "EARLIER", none, "screen-sharing", none, TunnelError::signaling("unexpected reply")},
      {Kind::refused, "EARLIER", none, none, "declined", TunnelError::signaling("unexpected reply")},
      // Capture needs a Mac that answers with capture.
      {Kind::answer, offer, "capture", "screen-sharing", none, TunnelError::serviceUnavailable("helper-outdated")},
      {Kind::answer, offer, "capture", none, none, TunnelError::serviceUnavailable("helper-outdated")},
      {Kind::answer, offer, "capture", "capture", none, none},
      // Any other request takes any answer.
      {Kind::answer, offer, "screen-sharing", none, none, none},
      {Kind::answer, offer, "screen-sharing", "capture", none, none},
      {Kind::answer, offer, none, "screen-sharing", none, none},
      {Kind::refused, offer, none, none, "declined", TunnelError::declined()},
      {Kind::refused, offer, none, none, "Declined", TunnelError::signaling("Declined")},
      {Kind::refused, offer, "capture", none, "needs-accessibility",
       TunnelError::serviceUnavailable("needs-accessibility")},
      {Kind::refused, offer, "capture", none, "needs-screen-recording",
       TunnelError::serviceUnavailable("needs-screen-recording")},
      {Kind::refused, offer, none, none, "Needs-accessibility", TunnelError::signaling("Needs-accessibility")},
      {Kind::refused, offer, none, none, "busy", TunnelError::signaling("busy")},
      {Kind::refused, offer, none, none, none, TunnelError::signaling("refused")},
      {Kind::paired, offer, none, none, none, TunnelError::signaling("refused")},
      {Kind::offer, offer, none, none, "odd", TunnelError::signaling("odd")},
  };
  for (const auto& c : cases) {
    TunnelMessage reply;
    reply.kind = c.kind;
    reply.id = c.id;
    reply.service = c.answerService;
    reply.reason = c.reason;
    // Stays empty when judgeOfferReply returns normally, which equals an expected value of none.
    std::optional<TunnelError> outcome;
    try {
      tunnel::judgeOfferReply(reply, offer, c.asked);
    } catch (const TunnelError& error) {
      outcome = error;
    }
    EXPECT_EQ(outcome, c.expected) << tunnel::rawValue(c.kind) << " " << c.id << " asked "
                                   << c.asked.value_or("nothing") << " reason " << c.reason.value_or("none")
                                   << (outcome ? std::string(" gave ") + outcome->what() : " gave dial");
  }
}

}  // namespace
