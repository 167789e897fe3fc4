// The punch timer with its sends recorded: ticks, their contents and their ending.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <mutex>

#include "platform/io_pool.h"
#include "support/child_process.h"
#include "tunnel/datagram.h"
#include "tunnel/punch.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using tunnel::Candidate;
using tunnel::Punch;
using tunnel::SocketAddress;

struct Sent {
  Bytes datagram;
  SocketAddress to;
  // The punch's own tick count at the time of the send, from which the tests tell how many ticks
  // ran.
  std::uint64_t tick;
};

// A punch on its own strand whose sends are recorded with the tick they belong to.
class Recorder {
 public:
  Recorder() : strand_(pool_.makeStrand()) {}
  ~Recorder() {
    // The punch is released on its strand, where its callbacks run, so that it is not destroyed
    // from the test's thread in the middle of a tick.
    boost::asio::post(strand_, [this] { punch_.reset(); });
    pool_.stop();
  }

  void start(std::vector<Candidate> towards, std::optional<Punch::Relay> relay, double duration) {
    // The arguments are moved into the handler because it runs later on the pool's thread, when
    // the caller's values may be gone.
    boost::asio::post(strand_, [this, towards = std::move(towards), relay = std::move(relay), duration] {
      punch_ = Punch::start(
          strand_, towards, relay, duration,
          [this](platform::ByteView datagram, const SocketAddress& to) {
            std::lock_guard lock(mutex_);
            // punch_ is null until start returns, so a send made from within start would be
            // recorded as tick 0. The datagram is a view and is copied to outlive the call.
            sent_.push_back({Bytes(datagram.begin(), datagram.end()), to, punch_ ? punch_->ticks() : 0});
          },
          [this] {
            std::lock_guard lock(mutex_);
            ++finished_;
          });
    });
  }
  void cancel() {
    // Needs an earlier start: the strand runs the two handlers in the order posted, so punch_ is
    // set by then.
    boost::asio::post(strand_, [this] { punch_->cancel(); });
  }
  bool waitFinished(std::chrono::milliseconds limit) {
    return testing_support::waitUntil([&] { return finished() > 0; }, limit);
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Returns a copy, so a test can inspect it without the lock while the strand goes on recording.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  // Declared first because strand_ is made from it, and so also destroyed last.
  platform::IoPool pool_{1};
  platform::Strand strand_;
  std::shared_ptr<Punch> punch_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  int finished_ = 0;
};

// Relies on ticks being numbered from 1 and recorded in order; the last entry then holds the
// count.
std::size_t countTicks(const std::vector<Sent>& sent) { return sent.empty() ? 0 : sent.back().tick; }

TEST(Punch, ADurationOfZeroSendsExactlyOneTick) {
  Recorder recorder;
  const auto session = Bytes(16, 0xab);
  const auto relay = *SocketAddress::parse("198.51.100.2", 3478);
  recorder.start({{Candidate::Kind::host, "10.0.0.2", 4000}, {Candidate::Kind::reflexive, "203.0.113.7", 1500}},
                 Punch::Relay{relay, session}, 0);
  ASSERT_TRUE(recorder.waitFinished(2s));
  std::this_thread::sleep_for(300ms);  // nothing follows the last tick
  const auto sent = recorder.sent();
  // D + min(N, 128) + 128 P + R = 2 + 128 + 128 + 1.
  ASSERT_EQ(sent.size(), 259u);
  EXPECT_EQ(countTicks(sent), 1u);
  // Stops before the last datagram, the relay keep-alive, which has a different first byte and
  // length.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i].datagram.size(), tunnel::Wire::kProbeSize);
    EXPECT_EQ(sent[i].datagram[0], 0x04);
  }
  EXPECT_NE(sent[0].datagram, sent[1].datagram);  // every probe is made anew
  EXPECT_EQ(sent[0].to, *SocketAddress::parse("10.0.0.2", 4000));
  // After the two direct targets comes the first neighbour, one port above 1500.
  EXPECT_EQ(sent[2].to, *SocketAddress::parse("203.0.113.7", 1501));

  // The keep-alive: 0xF0, the session, role 1, then a probe.
  const auto& keepAlive = sent.back();
  EXPECT_EQ(keepAlive.to, relay);
  ASSERT_EQ(keepAlive.datagram.size(), 1 + 16 + 1 + tunnel::Wire::kProbeSize);
  EXPECT_EQ(keepAlive.datagram[0], 0xf0);
  EXPECT_TRUE(std::equal(session.begin(), session.end(), keepAlive.datagram.begin() + 1));
  EXPECT_EQ(keepAlive.datagram[17], Punch::kRelayRole);
  // Offset 18 is 1 + 16 + 1, where the header ends and the probe's own first byte stands.
  EXPECT_EQ(keepAlive.datagram[18], 0x04);
  EXPECT_EQ(recorder.finished(), 1);
}

TEST(Punch, TicksEveryQuarterSecondUntilTheDurationHasPassed) {
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  // One host candidate and no relay give one datagram per tick, so the number of sends is the
  // number of ticks.
  recorder.start({{Candidate::Kind::host, "10.0.0.2", 4000}}, std::nullopt, 1.0);
  ASSERT_TRUE(recorder.waitFinished(3s));
  const auto took = std::chrono::steady_clock::now() - start;
  // Longer than the quarter-second interval, so a sixth tick would show up in the recording.
  std::this_thread::sleep_for(400ms);
  const auto sent = recorder.sent();
  // Ticks at 0, 0.25, 0.5, 0.75 and 1.0 s: the last one still sends.
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(countTicks(sent), 5u);
  EXPECT_GE(took, 1s);
  EXPECT_EQ(recorder.finished(), 1);
}

TEST(Punch, ACancelledPunchSendsNoMore) {
  Recorder recorder;
  recorder.start({{Candidate::Kind::host, "10.0.0.2", 4000}}, std::nullopt, 12.0);
  // Two sends prove that the timer is running before it is cancelled, far ahead of its 12 seconds.
  ASSERT_TRUE(testing_support::waitUntil([&] { return recorder.sent().size() >= 2; }, 2s));
  recorder.cancel();
  // Gives the posted cancel time to run before the count is taken; the 600 ms after it would cover
  // two more ticks.
  std::this_thread::sleep_for(100ms);
  const auto count = recorder.sent().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(recorder.sent().size(), count);
  // Cancelling does not report an end: the finished callback is kept for a punch that ran its full
  // duration.
  EXPECT_EQ(recorder.finished(), 0);
}

}  // namespace
