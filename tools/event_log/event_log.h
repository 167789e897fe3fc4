#pragma once

// A test server's log lines. Rare events (logins, closes, refusals) get a line each. Events
// that a client can repeat at will (forwards, STUN answers, input events) get a line for
// the first of each kind and key (a pair of devices, an address, the event itself) in each
// ten-second window; the rest are counted, and one line at the window's end says how many of each
// kind went unshown. So the log tells who talked to whom, and its size follows the number
// of parties, not the number of frames. Usable from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace event_log {

class EventLog {
 public:
  using Sink = std::function<void(const std::string&)>;
  static constexpr double kWindow = 10;
  // Keys remembered per window; past it every repeatable event is only counted.
  static constexpr std::size_t kMaxKeys = 1024;

  // `everyEvent` writes a line for every event, for benchmarks that time each one.
  EventLog(Sink sink, bool everyEvent = false) : sink_(std::move(sink)), everyEvent_(everyEvent) {}

  void line(const std::string& text) const;
  // `kind` is the first word of `text`; `key` tells the repeats of one event apart.
  void event(const std::string& kind, const std::string& key, const std::string& text);
  // Ends the window when it is over: the count of what went unshown, if anything did.
  // `now` is in seconds on a monotonic clock.
  void flush(double now);

 private:
  void flushLocked(double now, std::string& summary);

  const Sink sink_;
  const bool everyEvent_;
  std::mutex mutex_;
  double windowEnd_ = 0;
  std::set<std::pair<std::string, std::string>> shown_;
  std::map<std::string, std::uint64_t> unshown_;
};

}  // namespace event_log
