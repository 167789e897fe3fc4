#pragma once

// How many "pair" requests the host still takes from each sender: eight at once and two a
// second after that, counted before the signature is checked, so that a flood of requests
// costs the host a look at each body and nothing more, and a request from anyone else is
// reached at once. The table forgets senders that have been quiet long enough to be back
// at the full allowance, and never holds more than a bounded number of them. Not locked:
// the host keeps it under its own mutex.

#include <string>
#include <unordered_map>

namespace tunnel {

class PairingAttempts {
 public:
  static constexpr double kBurst = 8;
  static constexpr double kPerSecond = 2;
  static constexpr std::size_t kMaxSenders = 4096;

  // Counts one request from `sender` at `now` (seconds on a monotonic clock); false once the
  // sender has used up its allowance.
  bool allow(const std::string& sender, double now);
  std::size_t size() const { return senders_.size(); }

 private:
  struct Allowance {
    double left = kBurst;
    double updated = 0;
  };
  void forgetQuiet(double now);

  std::unordered_map<std::string, Allowance> senders_;
};

}  // namespace tunnel
