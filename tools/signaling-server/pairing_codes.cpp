#include "signaling-server/pairing_codes.h"

#include "platform/random.h"

namespace signaling_server {

std::string PairingCodes::registerLink(const std::string& link, const std::string& owner, double now) {
  expire(now);
  if (const auto old = codeOfLink_.find(link); old != codeOfLink_.end()) {
    byCode_.erase(old->second);
    codeOfLink_.erase(old);
  }
  std::string code;
  do {
    const auto number = platform::randomUniform(1'000'000'000);
    code = std::to_string(number);
    code.insert(0, 9 - code.size(), '0');
  } while (byCode_.contains(code));
  byCode_[code] = Entry{link, owner, now + limits_.codeLifetime};
  codeOfLink_[link] = code;
  return code;
}

std::optional<std::string> PairingCodes::lookUp(const std::string& code, double now) {
  expire(now);
  const auto found = byCode_.find(code);
  if (found == byCode_.end()) return std::nullopt;
  return found->second.link;
}

bool PairingCodes::revoke(const std::string& link, const std::string& owner) {
  const auto found = codeOfLink_.find(link);
  if (found == codeOfLink_.end()) return false;
  const auto entry = byCode_.find(found->second);
  if (entry == byCode_.end() || entry->second.owner != owner) return false;
  byCode_.erase(entry);
  codeOfLink_.erase(found);
  return true;
}

bool PairingCodes::allowLookup(const std::string& connection, const std::string& address, double now) {
  // Both counters advance, so that many connections from one address share its limit.
  const bool byConnection = allow(byConnection_[connection], limits_.lookupsPerConnection, limits_.lookupWindow, now);
  const bool byAddress = allow(byAddress_[address], limits_.lookupsPerAddress, limits_.lookupWindow, now);
  return byConnection && byAddress;
}

bool PairingCodes::allow(std::deque<double>& times, int limit, double window, double now) {
  while (!times.empty() && times.front() <= now - window) times.pop_front();
  if (static_cast<int>(times.size()) >= limit) return false;
  times.push_back(now);
  return true;
}

void PairingCodes::expire(double now) {
  for (auto it = byCode_.begin(); it != byCode_.end();) {
    if (it->second.expires <= now) {
      codeOfLink_.erase(it->second.link);
      it = byCode_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace signaling_server
