#include "tunnel/punch.h"

#include <boost/asio/error.hpp>

#include "platform/random.h"
#include "tunnel/datagram.h"

namespace tunnel {

std::shared_ptr<Punch> Punch::start(platform::Strand strand, const std::vector<Candidate>& towards,
                                    std::optional<Relay> relay, double duration, Send send, Finished finished,
                                    platform::Clock clock) {
  auto punch = std::make_shared<Punch>(Token{}, std::move(strand), towards, std::move(relay), duration,
                                       std::move(send), std::move(finished), std::move(clock));
  punch->arm();
  return punch;
}

Punch::Punch(Token, platform::Strand strand, const std::vector<Candidate>& towards, std::optional<Relay> relay,
             double duration, Send send, Finished finished, platform::Clock clock)
    : timer_(std::move(strand)),
      plan_(towards),
      relay_(std::move(relay)),
      duration_(duration),
      send_(std::move(send)),
      finished_(std::move(finished)),
      clock_(std::move(clock)) {
  // The start is read before the grid is laid, so that the tick due at `duration` sees at
  // least `duration` elapsed: a 12 s punch makes 49 ticks.
  start_ = clock_();
  gridStart_ = std::chrono::steady_clock::now();
}

Punch::~Punch() { timer_.cancel(); }

void Punch::cancel() {
  ended_ = true;
  timer_.cancel();
}

void Punch::tick() {
  if (ended_) return;
  ++ticks_;
  const auto random = [] { return platform::randomUniform(PunchPlan::kRandomPortRange); };
  for (const auto& target : plan_.nextTick(random)) send_(Wire::probe(), target);
  if (relay_) send_(Wire::relayed(Wire::probe(), relay_->session, kRelayRole), relay_->server);
  if (clock_() - start_ >= duration_) {
    ended_ = true;
    if (auto finished = std::move(finished_)) finished();
    return;
  }
  arm();
}

void Punch::arm() {
  // On a fixed grid from the start, so that late firings do not add up.
  timer_.expires_at(gridStart_ + platform::seconds(kTickInterval * static_cast<double>(ticks_)));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->tick();
  });
}

}  // namespace tunnel
