#include "tunnel/host/seen_message_ids.h"

namespace tunnel {

bool SeenMessageIDs::isFresh(const std::string& id, double now) {
  expire(now);
  const auto [entry, added] = seen_.try_emplace(id, now);
  if (!added) {
    if (now - entry->second < kMemory) return false;
    // Old enough, but stuck behind a younger front: it counts as forgotten.
    entry->second = now;
  }
  order_.emplace_back(now, id);
  return true;
}

void SeenMessageIDs::expire(double now) {
  while (!order_.empty() && now - order_.front().first >= kMemory) {
    const auto found = seen_.find(order_.front().second);
    // A re-recorded id keeps its newer entry further back in the order.
    if (found != seen_.end() && found->second == order_.front().first) seen_.erase(found);
    order_.pop_front();
  }
}

}  // namespace tunnel
