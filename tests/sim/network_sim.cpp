/*
 * Sends a known byte pattern between two streams over a pair of imperfect links and records how
 * the transfer went. Events wait in a queue ordered by simulated time; the main loop takes the
 * earliest, feeds it to one host's stream and then calls settle(). That step does the
 * application's writing or reading, turns the outbox into arrival events for the other host and
 * re-arms the timer, so it produces the events the loop lives on. Both links draw from one
 * generator, so the order of sends also decides which datagrams are lost. At the end the digest of
 * what was read is compared with that of the pattern.
 */
#include "sim/network_sim.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>

#include "platform/crypto.h"

namespace sim {

namespace {

using platform::Bytes;
using tunnel::ReliableStream;

constexpr int kSender = 0;
constexpr int kReceiver = 1;
constexpr std::size_t kReadSize = 262144;
// A stream that needs more events than this for one run is taken to be spinning.
constexpr std::uint64_t kEventLimit = 200'000'000;

// The bytes the sender writes: position i of the stream always holds the same byte, so the receiver's prefix can be checked however far it got. The pattern
// repeats every kPeriod bytes, a prime, so no whole number of segments below
// kPeriod segments can be misplaced, duplicated or lost without changing the bytes.
class Content {
 public:
  // The first kMaximumRead bytes are repeated after the period, so a slice of that length may
  // start anywhere in it and stay contiguous: from 1,000,002 it ends at 1,262,146, within the
  // 1,262,147 bytes held.
  Content() : pattern_(kPeriod + kMaximumRead) {
    // The seed is fixed, not taken from the scenario, so a digest can be cached by length alone.
    Random random(0x2545f4914f6cdd1dull);
    for (std::size_t i = 0; i < kPeriod; i += 8) {
      const auto word = random.next();
      // The period is not a multiple of 8; the last word supplies only 3 bytes.
      for (std::size_t b = 0; b < 8 && i + b < kPeriod; ++b) pattern_[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    std::copy_n(pattern_.begin(), kMaximumRead, pattern_.begin() + kPeriod);
  }

  Bytes at(std::size_t offset, std::size_t length) const {
    Bytes out;
    out.reserve(length);
    while (out.size() < length) {
      const auto start = (offset + out.size()) % kPeriod;
      const auto take = std::min(length - out.size(), kMaximumRead);
      out.insert(out.end(), pattern_.begin() + static_cast<std::ptrdiff_t>(start),
                 pattern_.begin() + static_cast<std::ptrdiff_t>(start + take));
    }
    return out;
  }

 private:
  static constexpr std::size_t kPeriod = 1'000'003;
  static constexpr std::size_t kMaximumRead = 262144;
  Bytes pattern_;
};

const Content& content() {
  static const Content instance;
  return instance;
}

// The digest of the first `length` bytes of the content. Runs of one scenario family read
// the same lengths, so the last answer is kept.
platform::crypto::Digest contentDigest(std::size_t length) {
  static std::mutex mutex;
  static std::optional<std::pair<std::size_t, platform::crypto::Digest>> last;
  {
    std::lock_guard lock(mutex);
    if (last && last->first == length) return last->second;
  }
  // Hashing runs outside the lock. Threads that miss together may each compute the digest, but
  // none waits for another to finish hashing.
  platform::crypto::Sha256 hash;
  for (std::size_t at = 0; at < length; at += 262144) hash.update(content().at(at, std::min<std::size_t>(262144, length - at)));
  const auto digest = hash.finish();
  std::lock_guard lock(mutex);
  last = {length, digest};
  return digest;
}

// One direction of the path as a single wire with a queue before it. Calls must come with `now`
// never decreasing, because send() forgets departures that lie at or before it.
class Link {
 public:
  Link(const LinkConfig& config, Random& random) : config_(config), random_(random) {}

  // The arrival times of one datagram sent at `now`: none when it is lost, two when it is
  // duplicated.
  void send(double now, std::size_t segmentSize, std::vector<double>& arrivals) {
    arrivals.clear();
    for (const auto& [from, to] : config_.blackouts) {
      if (now >= from && now < to) {
        ++dropped;
        return;
      }
    }
    // A datagram lost at random returns before it takes a queue place or any wire time.
    if (random_.chance(config_.loss)) {
      ++dropped;
      return;
    }
    double departure = now;
    if (config_.rateBitsPerSecond > 0) {
      while (!departures_.empty() && departures_.front() <= now) departures_.pop_front();
      // departures_ also counts the datagram now on the wire, so with a limit of 400 the 401st is
      // dropped.
      if (config_.queuePackets > 0 && departures_.size() >= config_.queuePackets) {
        ++dropped;
        return;
      }
      // A segment of 1181 bytes plus 57 of overhead is 9904 bits, or 99.04 microseconds at 100
      // Mbit/s. Sending starts once the wire is free, so a burst leaves spaced by that much.
      const double wire = static_cast<double>(segmentSize + config_.overhead) * 8 / config_.rateBitsPerSecond;
      departure = std::max(now, busyUntil_) + wire;
      busyUntil_ = departure;
      departures_.push_back(departure);
    }
    double arrival = departure + config_.delay;
    // The extra delay leaves busyUntil_ alone, so datagrams sent later can overtake this one.
    if (random_.chance(config_.reorder)) arrival += config_.reorderDelay;
    arrivals.push_back(arrival);
    if (random_.chance(config_.duplicate)) arrivals.push_back(arrival);
  }

  std::uint64_t dropped = 0;

 private:
  const LinkConfig& config_;
  Random& random_;
  std::deque<double> departures_;
  double busyUntil_ = 0;
};

enum class Kind { arrive, timer, read };

struct Event {
  double time;
  std::uint64_t order;
  int host;
  Kind kind;
  std::uint64_t generation;
  Bytes segment;
};

struct Later {
  // A priority_queue keeps its greatest element on top, so the comparison is reversed to bring up
  // the earliest. Equal times fall back to the order of pushing, which keeps runs repeatable.
  bool operator()(const Event& a, const Event& b) const {
    return a.time != b.time ? a.time > b.time : a.order > b.order;
  }
};

struct Host {
  explicit Host(const ReliableStream::Configuration& configuration) : stream(configuration, 0) {}
  ReliableStream stream;
  // Number of the newest timer; a queued timer event that carries another number is stale.
  std::uint64_t timerGeneration = 0;
  // The deadline that the pending timer was set for, empty when none is armed.
  std::optional<double> armedAt;
  bool closed = false;
};

class Simulation {
 public:
  explicit Simulation(const Scenario& scenario)
      : scenario_(scenario),
        random_(scenario.seed),
        links_{Link(scenario.forward, random_), Link(scenario.backward, random_)},
        hosts_{Host(scenario.stream), Host(scenario.stream)} {}

  Outcome run() {
    // No arrival or timer is sure to come just as a stall ends, so a read event is queued for that
    // moment.
    for (const auto& stall : scenario_.readerStalls) push(stall.second, kReceiver, Kind::read, 0, {});
    settle(kSender, 0, false);
    settle(kReceiver, 0, false);
    while (!queue_.empty() && outcome_.failure.empty()) {
      Event event = queue_.top();
      queue_.pop();
      if (event.time > scenario_.timeLimit) {
        outcome_.stuck = true;
        break;
      }
      if (++outcome_.events > kEventLimit) {
        outcome_.failure = "event limit reached: the streams keep each other busy";
        break;
      }
      now_ = event.time;
      Host& host = hosts_[event.host];
      // Events still queued for a closed stream are discarded, though they have been counted and
      // have moved the clock.
      if (host.closed) continue;
      bool ticked = false;
      switch (event.kind) {
        case Kind::arrive:
          host.stream.receive(event.segment, now_);
          break;
        case Kind::timer:
          if (event.generation != host.timerGeneration) continue;
          // Cleared before settle(), which then arms a timer for whatever deadline the tick
          // leaves.
          host.armedAt.reset();
          host.stream.tick(now_);
          ticked = true;
          break;
        case Kind::read:
          break;
      }
      settle(event.host, now_, ticked);
      if (finished()) break;
    }
    return conclude();
  }

 private:
  void push(double time, int host, Kind kind, std::uint64_t generation, Bytes segment) {
    queue_.push(Event{time, order_++, host, kind, generation, std::move(segment)});
  }

  // The intervals are half-open, so the read event queued for the end of a stall finds that stall
  // over.
  bool readerStalled() const {
    return std::any_of(scenario_.readerStalls.begin(), scenario_.readerStalls.end(),
                       [&](const auto& s) { return now_ >= s.first && now_ < s.second; });
  }

  // What the owner and the application do after every call into a stream.
  void settle(int index, double now, bool ticked) {
    Host& host = hosts_[index];
    auto& stream = host.stream;
    if (index == kSender) {
      const auto limit = static_cast<std::size_t>(scenario_.stream.sendBufferLimit);
      // The limit is tested before a chunk, not against its size, so the last write may carry the
      // buffer past it.
      while (written_ < scenario_.bytes && !stream.closure() && stream.pendingBytes() < limit) {
        const auto length = std::min(scenario_.writeChunk, scenario_.bytes - written_);
        stream.write(content().at(written_, length), now);
        written_ += length;
      }
      if (written_ == scenario_.bytes && !stream.finQueued()) stream.finish(now);
    } else if (!readerStalled()) {
      while (!endOfStream_) {
        auto bytes = stream.read(kReadSize, now);
        if (!bytes) break;
        // An empty result is the end of the stream only when the peer has finished; otherwise
        // there is nothing to read yet.
        if (bytes->empty()) {
          if (stream.peerFinished()) {
            endOfStream_ = true;
            outcome_.deliveredTime = now;
          }
          break;
        }
        readHash_.update(*bytes);
        outcome_.bytesRead += bytes->size();
      }
    }
    outcome_.maxInflight = std::max(outcome_.maxInflight, hosts_[kSender].stream.inflightCount());
    outcome_.largestSmoothedRTT =
        std::max(outcome_.largestSmoothedRTT, hosts_[kSender].stream.smoothedRTT().value_or(0));
    outcome_.maxOutOfOrder = std::max(outcome_.maxOutOfOrder, hosts_[kReceiver].stream.outOfOrderCount());

    std::uint64_t resentNow = 0;
    for (auto& segment : stream.outbox()) {
      if (index == kSender && !segment.empty() && segment[0] == 0x01 && segment.size() >= 5) {
        // The sequence number is little-endian: bytes 02 01 00 00 give 258.
        const auto seq = std::uint64_t{segment[1]} | (std::uint64_t{segment[2]} << 8) |
                         (std::uint64_t{segment[3]} << 16) | (std::uint64_t{segment[4]} << 24);
        ++outcome_.dataSegmentsSent;
        // New segments carry rising numbers, so one below the next unused number was sent before.
        // With nextNewSeq_ at 7, segment 5 is a retransmission, while segment 7 is new and moves
        // it to 8.
        if (seq < nextNewSeq_) {
          ++outcome_.retransmissions;
          ++resentNow;
          if (now >= scenario_.countWindow.first && now < scenario_.countWindow.second) {
            ++outcome_.retransmissionsInWindow;
          }
        } else {
          nextNewSeq_ = seq + 1;
        }
      }
      // Link 0 leads from sender to receiver and link 1 back, hence the destination 1 - index. A
      // lost datagram leaves arrivals_ empty and a duplicated one pushes two events.
      links_[index].send(now, segment.size(), arrivals_);
      for (const double at : arrivals_) push(at, 1 - index, Kind::arrive, 0, segment);
    }
    stream.outbox().clear();
    outcome_.largestRetransmissionBurst = std::max(outcome_.largestRetransmissionBurst, resentNow);

    const auto deadline = stream.nextDeadline();
    // A tick must move its deadline into the future, or the timer would fire again at the same
    // instant and simulated time would stand still.
    if (ticked && deadline && *deadline <= now) {
      ++outcome_.busyLoops;
      outcome_.failure = "tick left a deadline that is already due";
    }
    // Tested after the outbox was sent, so segments queued before the closure still leave. No
    // timer is armed from here on.
    if (stream.closure()) {
      host.closed = true;
      if (*stream.closure() == ReliableStream::Closure::timedOut) {
        (index == kSender ? outcome_.senderTimedOut : outcome_.receiverTimedOut) = true;
        const double idle = scenario_.stream.idleTimeout;
        // The latest moment at which the time-out is on time. With a 20 s limit, data last
        // received at 10 and acknowledgements last advancing at 4, it is 24 if segments are in
        // flight, else 30. The 1e-9 absorbs rounding.
        double due = stream.lastReceived() + idle;
        if (stream.inflightCount() > 0) due = std::min(due, stream.lastAckProgress() + idle);
        if (now > due + 1e-9) ++outcome_.lateTimeouts;
      }
      return;
    }
    if (!deadline) {
      // Queued events cannot be removed, so raising the generation is what cancels the old timer.
      ++host.timerGeneration;
      host.armedAt.reset();
    } else if (!host.armedAt || *host.armedAt != *deadline) {
      host.armedAt = *deadline;
      // An unchanged deadline keeps its event; a changed one gets a new generation. The time is
      // clamped to now so that the clock never runs backwards.
      push(std::max(*deadline, now), index, Kind::timer, ++host.timerGeneration, {});
    }
  }

  bool finished() const {
    const auto& sender = hosts_[kSender].stream;
    const bool acknowledged = sender.finSent() && sender.inflightCount() == 0;
    // The receiver's end of stream is not enough: the run goes on until the sender's segments are
    // acknowledged, or until both streams have closed.
    return (endOfStream_ && acknowledged) || (hosts_[kSender].closed && hosts_[kReceiver].closed);
  }

  Outcome conclude() {
    const auto& sender = hosts_[kSender].stream;
    outcome_.delivered = endOfStream_ && sender.finSent() && sender.inflightCount() == 0;
    outcome_.endTime = now_;
    outcome_.datagramsDropped = links_[0].dropped + links_[1].dropped;
    outcome_.finalCongestionWindow = sender.congestionWindow();
    // A transfer that broke off is compared with a prefix of equal length, so it can be intact
    // too; the full length is required only once the end was read.
    outcome_.intact = contentDigest(outcome_.bytesRead) == readHash_.finish() &&
                      (!endOfStream_ || outcome_.bytesRead == scenario_.bytes);
    // The queue ran dry, or the run ended otherwise, without a result that explains it.
    if (!outcome_.delivered && !outcome_.stuck && !outcome_.senderTimedOut && !outcome_.receiverTimedOut &&
        outcome_.failure.empty()) {
      outcome_.stuck = true;
    }
    return outcome_;
  }

  const Scenario& scenario_;
  Random random_;
  std::array<Link, 2> links_;
  std::array<Host, 2> hosts_;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::uint64_t order_ = 0;
  double now_ = 0;
  std::size_t written_ = 0;
  bool endOfStream_ = false;
  std::uint64_t nextNewSeq_ = 0;
  platform::crypto::Sha256 readHash_;
  std::vector<double> arrivals_;
  Outcome outcome_;
};

}  // namespace

Outcome runTransfer(const Scenario& scenario) { return Simulation(scenario).run(); }

// Reports the first failed check only. A run that timed out passes when mustDeliver is false,
// provided that the bytes it did read are right.
std::string checkOutcome(const Outcome& outcome, bool mustDeliver) {
  if (!outcome.failure.empty()) return outcome.failure;
  if (outcome.busyLoops > 0) return "a tick left a deadline that was already due";
  if (outcome.lateTimeouts > 0) return "a stream timed out later than its idle time-out";
  if (!outcome.intact) return "the bytes read differ from the bytes written";
  if (outcome.stuck) return "neither delivered nor timed out";
  if (mustDeliver && !outcome.delivered) return "timed out instead of delivering";
  return {};
}

}  // namespace sim
