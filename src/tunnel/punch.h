#pragma once

// One running punch: every 0.25 s, first at once, probes go out to the targets of a
// PunchPlan, plus one keep-alive through the relay when there is one; the tick at or after
// `duration` is the last. The owner keeps it, sends through `send` (its main socket of the
// moment) and hears through `finished` when it has ended by itself. Everything runs on the
// owner's strand; the timer holds the punch weakly, so dropping it stops the punching.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "tunnel/candidate.h"
#include "tunnel/punch_plan.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class Punch : public std::enable_shared_from_this<Punch> {
 public:
  static constexpr double kTickInterval = 0.25;
  // The answering side's role in a relay session.
  static constexpr std::uint8_t kRelayRole = 1;

  using Send = std::function<void(platform::ByteView datagram, const SocketAddress& to)>;
  using Finished = std::function<void()>;

  struct Relay {
    SocketAddress server;
    platform::Bytes session;
  };

  // Makes the punch, its first tick due at once (run from the strand after this returns, so
  // that `finished` always comes after the owner has stored the punch); call on `strand`.
  static std::shared_ptr<Punch> start(platform::Strand strand, const std::vector<Candidate>& towards,
                                      std::optional<Relay> relay, double duration, Send send, Finished finished,
                                      platform::Clock clock = platform::uptime);
  ~Punch();
  Punch(const Punch&) = delete;
  Punch& operator=(const Punch&) = delete;

  // Stops at once, without `finished`; on the strand.
  void cancel();
  std::uint64_t ticks() const { return ticks_; }
  const PunchPlan& plan() const { return plan_; }

 private:
  struct Token {};

 public:
  Punch(Token, platform::Strand strand, const std::vector<Candidate>& towards, std::optional<Relay> relay,
        double duration, Send send, Finished finished, platform::Clock clock);

 private:
  void tick();
  void arm();

  boost::asio::steady_timer timer_;
  PunchPlan plan_;
  const std::optional<Relay> relay_;
  const double duration_;
  const Send send_;
  Finished finished_;
  const platform::Clock clock_;
  double start_ = 0;
  std::chrono::steady_clock::time_point gridStart_;
  std::uint64_t ticks_ = 0;
  bool ended_ = false;
};

}  // namespace tunnel
