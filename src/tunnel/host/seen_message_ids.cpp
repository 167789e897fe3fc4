#include "tunnel/host/seen_message_ids.h"

namespace tunnel {

bool SeenMessageIDs::isFresh(const std::string& id, double now) {
  std::erase_if(seen_, [now](const auto& entry) { return now - entry.second >= kMemory; });
  return seen_.emplace(id, now).second;
}

}  // namespace tunnel
