/*
 * Keeps three maps in step: the entries by code, and the indexes from link to code and from owner
 * to codes. Each removal, whether by replacement, eviction, revocation or expiry, goes through
 * erase, which updates all three. There is no timer and no lock: callers pass the time, expired
 * codes are swept when one is registered or looked up, and calls must be serialised outside.
 * lookUp does not count attempts, so allowLookup has to be asked first.
 */
#include "signaling-server/pairing_codes.h"

#include <algorithm>

#include "platform/random.h"

namespace signaling_server {

std::optional<std::string> PairingCodes::registerLink(const std::string& link, const std::string& owner, double now) {
  if (link.size() > limits_.maxLinkSize) return std::nullopt;
  expire(now);
  // Done before the owner's codes are counted, so that renewing a link does not push out another
  // one.
  if (const auto old = codeOfLink_.find(link); old != codeOfLink_.end()) erase(byCode_.find(old->second));
  // Looks the owner up again on each pass, since erase drops the owner's list once it is empty. A
  // limit of 0 acts as 1.
  for (;;) {
    const auto owned = codesOfOwner_.find(owner);
    if (owned == codesOfOwner_.end() || owned->second.size() < std::max<std::size_t>(limits_.codesPerOwner, 1)) break;
    erase(byCode_.find(owned->second.front()));
  }
  std::string code;
  do {
    const auto number = platform::randomUniform(1'000'000'000);
    code = std::to_string(number);
    // Pads to nine digits: 1234 becomes 000001234.
    code.insert(0, 9 - code.size(), '0');
  } while (byCode_.contains(code));
  byCode_[code] = Entry{link, owner, now + limits_.codeLifetime};
  codeOfLink_[link] = code;
  codesOfOwner_[owner].push_back(code);
  return code;
}

void PairingCodes::erase(std::map<std::string, Entry>::iterator entry) {
  codeOfLink_.erase(entry->second.link);
  const auto owned = codesOfOwner_.find(entry->second.owner);
  if (owned != codesOfOwner_.end()) {
    std::erase(owned->second, entry->first);
    if (owned->second.empty()) codesOfOwner_.erase(owned);
  }
  // Comes last, because the steps above still read the link, owner and code from this entry.
  byCode_.erase(entry);
}

std::optional<std::string> PairingCodes::lookUp(const std::string& code, double now) {
  expire(now);
  const auto found = byCode_.find(code);
  if (found == byCode_.end()) return std::nullopt;
  return found->second.link;
}

// Another owner's link gives the same false as an unknown one.
bool PairingCodes::revoke(const std::string& link, const std::string& owner) {
  const auto found = codeOfLink_.find(link);
  if (found == codeOfLink_.end()) return false;
  const auto entry = byCode_.find(found->second);
  if (entry == byCode_.end() || entry->second.owner != owner) return false;
  erase(entry);
  return true;
}

bool PairingCodes::allowLookup(const std::string& connection, const std::string& address, double now) {
  // Both counters advance, so that many connections from one address share its limit.
  const bool byConnection = allow(byConnection_[connection], limits_.lookupsPerConnection, limits_.lookupWindow, now);
  const bool byAddress = allow(byAddress_[address], limits_.lookupsPerAddress, limits_.lookupWindow, now);
  return byConnection && byAddress;
}

// A sliding window of granted lookups. With a limit of 10 in 60 seconds, ten at second 0 block
// further ones until second 60. Refused attempts are not recorded, so they do not prolong the
// wait.
bool PairingCodes::allow(std::deque<double>& times, int limit, double window, double now) {
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int>(times.size()) >= limit) return false;
  times.push_back(now);
  return true;
}

void PairingCodes::expire(double now) {
  for (auto it = byCode_.begin(); it != byCode_.end();) {
    if (it->second.expires <= now) {
      // Steps past the entry before it is erased; a map's other iterators stay valid.
      erase(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace signaling_server
