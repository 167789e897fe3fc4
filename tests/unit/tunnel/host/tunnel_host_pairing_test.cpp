// Pairing through the host: single-use invitations, token checks, expiry, pairings the
// owner cannot store, and pairing codes registered and withdrawn at the test signaling
// server.

#include <gtest/gtest.h>

#include <future>

#include "platform/base64.h"
#include "platform/cancellation.h"
#include "support/async.h"
#include "tunnel/signaling/pairing_code_error.h"
#include "unit/tunnel/host/host_fixture.h"

namespace {

using testing_support::HostTest;
using testing_support::ScriptedController;
using testing_support::waitUntil;
using tunnel::PairingInvitation;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;
using namespace std::chrono_literals;

class HostPairingTest : public HostTest {
 protected:
  // Sends a pairing request and returns the host's one reply.
  TunnelMessage requestPairing(ScriptedController& from, std::optional<std::string> token,
                               std::optional<std::string> name = "Ann's Phone") {
    // The request carries the sender's keys because the host may not know this device yet. The
    // function throws when there is not exactly one reply, as ASSERT macros cannot be used where a
    // value is returned.
    auto request = message(Kind::pair, from);
    request.token = std::move(token);
    request.keys = from.identity().publicKeys();
    request.name = std::move(name);
    from.send(request);
    auto replies = from.waitForReplies(request.id);
    if (replies.size() != 1) throw std::runtime_error("no reply to the pairing request");
    return replies[0];
  }
  static std::string tokenOf(const PairingInvitation& invitation) {
    return platform::base64URLEncode(invitation.token);
  }
  std::size_t serverCount(const std::string& prefix) const {
    // The same mutex guards storePairing_, which the tests below replace while the host is
    // running.
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // rfind() with position 0 looks only at the start of the line, so this counts lines that begin
    // with the prefix. "pair-" would count registrations and withdrawals alike.
    for (const auto& line : serverLog_) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  // The digits of the code registered for `invitation`.
  std::string publish(const PairingInvitation& invitation) {
    // Blocks until the code is registered; a PairingCodeError from the host comes out of this
    // call.
    return testing_support::runAwaitable(pool_.context().get_executor(), digitsOf(host_, invitation));
  }
  static boost::asio::awaitable<std::string> digitsOf(std::shared_ptr<tunnel::TunnelHost> host,
                                                      PairingInvitation invitation) {
    // Host and invitation are taken by value, so the coroutine frame owns both and needs nothing
    // of the caller while it is suspended.
    co_return (co_await host->publishPairingCode(std::move(invitation))).digits();
  }
};

TEST_F(HostPairingTest, TheRightTokenPairsOnce) {
  startOnline();
  auto& phone = controller(false);
  const auto invitation = host_->newInvitation(600);
  EXPECT_EQ(invitation.keys, hostIdentity_.publicKeys());
  EXPECT_EQ(invitation.token.size(), 16u);
  EXPECT_EQ(invitation.name, "Test Mac");
  EXPECT_EQ(invitation.platform, "mac");

  const auto reply = requestPairing(phone, tokenOf(invitation));
  EXPECT_EQ(reply.kind, Kind::paired);
  EXPECT_EQ(reply.name, "Test Mac");
  EXPECT_EQ(reply.platform, "mac");
  const auto notices = pairedNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].deviceID, phone.deviceID());
  EXPECT_EQ(notices[0].keys, phone.identity().publicKeys());
  EXPECT_EQ(notices[0].name, "Ann's Phone");
  // The request named no platform, and the host stores none instead of assuming one.
  EXPECT_EQ(notices[0].platform, std::nullopt);
  EXPECT_NEAR(notices[0].pairedAt.secondsSince1970(), clock_.now(), 1e-3);
  EXPECT_EQ(logLines("Paired ").back().value, "Paired Ann's Phone");

  // Used up: a second request with the same token, also from another device.
  auto& second = controller(false);
  // The first is already paired and the second is new: a used token is refused to both, so being
  // known does not help.
  for (ScriptedController* from : {&phone, &second}) {
    const auto again = requestPairing(*from, tokenOf(invitation));
    EXPECT_EQ(again.kind, Kind::refused);
    EXPECT_EQ(again.reason, "invalid-invitation");
  }
  EXPECT_EQ(pairedNotices().size(), 1u);
}

TEST_F(HostPairingTest, TokensAreCheckedWholeAndTheInvitationSurvivesARefusal) {
  startOnline();
  auto& phone = controller(false);
  auto invitation = host_->newInvitation(600);
  // Changes a copy, so the invitation itself stays whole. The reference makes each case work with
  // the invitation that is current when it runs, also after the loop has replaced it.
  auto changed = [&](auto change) {
    auto token = invitation.token;
    change(token);
    return platform::base64URLEncode(token);
  };
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> token;
    std::optional<std::string> deviceName;
    bool pairs;
    // A missing name is stored as "iPhone", while an empty one is kept empty.
    std::string storedName;
  };
  // The five refused cases run first and against one invitation, which the sixth then uses to
  // pair: wrong tokens do not use it up. Its 16 bytes encode to 22 characters, and "==" pads them
  // to 24, which the host accepts as well.
  const std::vector<Case> cases = {
      {"the last byte differs", [&] { return changed([](auto& t) { t.back() ^= 1; }); }, "A", false, ""},
      {"15 bytes", [&] { return changed([](auto& t) { t.pop_back(); }); }, "A", false, ""},
      {"17 bytes", [&] { return changed([](auto& t) { t.push_back(0); }); }, "A", false, ""},
      {"no token", [] { return std::nullopt; }, "A", false, ""},
      {"not base64url", [] { return std::string("not a token!"); }, "A", false, ""},
      {"padded, no name", [&] { return tokenOf(invitation) + "=="; }, std::nullopt, true, "iPhone"},
      {"an empty name", [&] { return tokenOf(invitation); }, "", true, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto before = pairedNotices().size();
    const auto reply = requestPairing(phone, test.token(), test.deviceName);
    if (!test.pairs) {
      EXPECT_EQ(reply.kind, Kind::refused);
      EXPECT_EQ(reply.reason, "invalid-invitation");
      EXPECT_EQ(pairedNotices().size(), before);
      continue;
    }
    EXPECT_EQ(reply.kind, Kind::paired);
    ASSERT_EQ(pairedNotices().size(), before + 1);
    EXPECT_EQ(pairedNotices().back().name, test.storedName);
    // The pairing used the invitation up, so the next case needs a new one.
    invitation = host_->newInvitation(600);
  }
}

TEST_F(HostPairingTest, APairingTheOwnerCannotStoreLeavesTheInvitationAndItsCodeUsable) {
  startOnline();
  auto& phone = controller(false);
  const auto invitation = host_->newInvitation(600);
  publish(invitation);
  {
    std::lock_guard lock(mutex_);
    // Stands for an owner that fails to save the device, for instance because its storage cannot
    // be written.
    storePairing_ = [](const tunnel::PairedDevice&) { return false; };
  }
  const auto refused = requestPairing(phone, tokenOf(invitation));
  EXPECT_EQ(refused.kind, Kind::refused);
  EXPECT_EQ(refused.reason, tunnel::TunnelHost::kPairingNotSaved);
  const auto refusals = logLines("Refused ");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].value, "Refused Ann's Phone: pairing-not-saved");
  EXPECT_TRUE(logLines("Paired ").empty());
  // Nothing can be waited for when the point is that nothing happens, so a wrong withdrawal gets
  // 200 ms to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(serverCount("pair-revoke"), 0u) << "the code of an invitation still usable was withdrawn";

  // Once the owner can store it, the same token pairs, and only then is the code withdrawn.
  {
    std::lock_guard lock(mutex_);
    storePairing_ = nullptr;
  }
  EXPECT_EQ(requestPairing(phone, tokenOf(invitation)).kind, Kind::paired);
  ASSERT_TRUE(waitUntil([&] { return serverCount("pair-revoke withdrew a code") == 1; }, 5s));
  // The owner was told of the device twice, the failed attempt included, so a notice alone does
  // not mean that the device is paired.
  EXPECT_EQ(pairedNotices().size(), 2u);
  EXPECT_EQ(requestPairing(phone, tokenOf(invitation)).reason, "invalid-invitation");
}

// Holds the host inside storePairing_ with two promises: one tells the test that storing has
// begun, the other keeps the result back until the invitation has been replaced. Whatever the
// result, the old invitation must stay dead and the new one unused.
TEST_F(HostPairingTest, AnInvitationReplacedWhileItsPairingIsStoredStaysReplaced) {
  startOnline();
  auto& phone = controller(false);
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "not stored");
    const auto first = host_->newInvitation(600);
    std::promise<void> storing;
    auto entered = storing.get_future();
    std::promise<bool> answer;
    // Shared because std::function needs a callable that can be copied, which a lambda holding a
    // plain future is not.
    auto answered = answer.get_future().share();
    {
      std::lock_guard lock(mutex_);
      storePairing_ = [&storing, answered](const tunnel::PairedDevice&) {
        // A promise can be set only once, so storePairing_ has to be reset before the next pairing
        // request of this round.
        storing.set_value();
        return answered.get();
      };
    }
    // Not sent with requestPairing(), which waits for the reply: that cannot come before the test
    // has given the answer further down.
    auto request = message(Kind::pair, phone);
    request.token = tokenOf(first);
    request.keys = phone.identity().publicKeys();
    phone.send(request);
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
    // The user shows a new code while the device is being stored.
    const auto second = host_->newInvitation(600);
    answer.set_value(stored);
    const auto replies = phone.waitForReplies(request.id);
    ASSERT_EQ(replies.size(), 1u);
    // A device that was stored is told so, even though its invitation has been replaced in the
    // meantime.
    EXPECT_EQ(replies[0].kind, stored ? Kind::paired : Kind::refused);
    {
      std::lock_guard lock(mutex_);
      storePairing_ = nullptr;
    }
    // A failed storing leaves an invitation usable, but not one that has been replaced: its token
    // is refused in both rounds.
    EXPECT_EQ(requestPairing(phone, tokenOf(first)).reason, "invalid-invitation");
    EXPECT_EQ(requestPairing(phone, tokenOf(second)).kind, Kind::paired) << "the new invitation was used up";
  }
}

TEST_F(HostPairingTest, AnExpiredInvitationIsRefused) {
  startOnline();
  auto& phone = controller(false);
  const auto invitation = host_->newInvitation(600);
  // An invitation for 600 s is over at 600 s exactly, for pairing and for getting a code.
  clock_.advance(600);
  const auto reply = requestPairing(phone, tokenOf(invitation));
  EXPECT_EQ(reply.kind, Kind::refused);
  EXPECT_EQ(reply.reason, "invalid-invitation");
  EXPECT_TRUE(pairedNotices().empty());
  EXPECT_THROW(publish(invitation), tunnel::PairingCodeError);
}

TEST_F(HostPairingTest, CodesAreWithdrawnWhenTheirInvitationGoes) {
  startOnline();
  const auto first = host_->newInvitation(600);
  publish(first);
  EXPECT_EQ(serverCount("pair-register "), 1u);

  // A new invitation withdraws the previous one's code; the old one gets no code any more.
  const auto second = host_->newInvitation(600);
  ASSERT_TRUE(waitUntil([&] { return serverCount("pair-revoke withdrew a code") == 1; }, 5s));
  // Caught by hand to compare the error itself, where EXPECT_THROW would check no more than its
  // type.
  try {
    publish(first);
    ADD_FAILURE() << "a code for a replaced invitation";
  } catch (const tunnel::PairingCodeError& error) {
    EXPECT_EQ(error, tunnel::PairingCodeError::unavailable());
  }
  // Still one: the host turned the replaced invitation down itself, without asking the server.
  EXPECT_EQ(serverCount("pair-register "), 1u);

  publish(second);
  host_->cancelInvitation();
  // The counts add up over the test: one for the replacement, two with this cancellation, three
  // with the pairing below.
  ASSERT_TRUE(waitUntil([&] { return serverCount("pair-revoke withdrew a code") == 2; }, 5s));
  EXPECT_THROW(publish(second), tunnel::PairingCodeError);

  // Pairing uses the invitation up, and its code with it.
  auto& phone = controller(false);
  const auto third = host_->newInvitation(600);
  publish(third);
  EXPECT_EQ(requestPairing(phone, tokenOf(third)).kind, Kind::paired);
  ASSERT_TRUE(waitUntil([&] { return serverCount("pair-revoke withdrew a code") == 3; }, 5s));
}

// The server is running, but the host was never started and so has no session with it to register
// a code over.
TEST_F(HostPairingTest, NoCodeWithoutASession) {
  server_ = startServer();
  makeHost(urlOf(*server_));
  // Not started: an invitation is made and nothing is withdrawn for it.
  const auto invitation = host_->newInvitation(600);
  host_->newInvitation(600);
  EXPECT_THROW(publish(invitation), tunnel::PairingCodeError);
  std::this_thread::sleep_for(200ms);
  // The short prefix covers registering and withdrawing, so the server was asked for neither.
  EXPECT_EQ(serverCount("pair-"), 0u);
}

}  // namespace
