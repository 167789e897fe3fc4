/*
 * Keeps a mutex-guarded table of admitted keys, judging expiry at each isAdmitted call and
 * sweeping expired entries on the next admission.
 */
#include "tunnel/host/admissions.h"

#include <utility>

namespace tunnel {

Admissions::Admissions(platform::Clock wallClock)
    : wallClock_(wallClock ? std::move(wallClock) : platform::Clock(platform::wallTime)) {}

void Admissions::admit(platform::ByteView key, std::optional<std::string> service, double seconds) {
  // Read before locking, so a supplied clock never runs under the mutex.
  const double now = wallClock_();
  std::lock_guard lock(mutex_);
  // An entry ending exactly at now goes too, matching isAdmitted, which wants a later date.
  std::erase_if(entries_, [now](const auto& entry) { return !(entry.second.until > now); });
  entries_[platform::Bytes(key.begin(), key.end())] = Entry{now + seconds, std::move(service)};
}

bool Admissions::isAdmitted(platform::ByteView key) const {
  const double now = wallClock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(platform::Bytes(key.begin(), key.end()));
  return found != entries_.end() && found->second.until > now;
}

std::optional<std::string> Admissions::service(platform::ByteView key) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(platform::Bytes(key.begin(), key.end()));
  // An entry whose offer named no service also gives nullopt, so callers cannot tell the two
  // apart.
  if (found == entries_.end()) return std::nullopt;
  return found->second.service;
}

}  // namespace tunnel
