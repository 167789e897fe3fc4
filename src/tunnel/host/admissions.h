#pragma once

// The peer keys that may complete a handshake with the tunnel host's endpoint, each with
// the service its accepted offer named and a wall-clock date until which it is admitted.
// Usable from any thread: the host's offer tasks admit, the endpoint's strand asks. An
// admission matters only when a handshake arrives; a session keeps running after its
// admission has expired.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/clocks.h"

namespace tunnel {

class Admissions {
 public:
  struct Entry {
    double until = 0;  // wall clock, seconds since 1970
    std::optional<std::string> service;
  };

  // `wallClock` gives seconds since 1970; the system clock when empty.
  explicit Admissions(platform::Clock wallClock = {});

  // Admits `key` for `seconds` from now with `service`, replacing what the key had; drops
  // every expired entry first, the only place where entries leave the table.
  void admit(platform::ByteView key, std::optional<std::string> service, double seconds);
  // True while now is earlier than the key's `until`.
  bool isAdmitted(platform::ByteView key) const;
  // The service of the key's entry, expired or not: a connection confirmed after its
  // admission ran out still gets the service its offer named.
  std::optional<std::string> service(platform::ByteView key) const;

 private:
  const platform::Clock wallClock_;
  mutable std::mutex mutex_;
  std::map<platform::Bytes, Entry> entries_;
};

}  // namespace tunnel
