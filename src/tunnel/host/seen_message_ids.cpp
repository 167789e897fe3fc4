#include "tunnel/host/seen_message_ids.h"

#include <sodium.h>

#include <cstring>

#include "platform/sodium_init.h"

namespace tunnel {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

SeenMessageIDs::SeenMessageIDs() {
  platform::ensureSodium();
  randombytes_buf(key_.data(), key_.size());
}

std::uint64_t SeenMessageIDs::digestOf(std::string_view id) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(id.data()), id.size(), key_.data());
  std::uint64_t digest;
  std::memcpy(&digest, out, sizeof digest);
  return digest;
}

bool SeenMessageIDs::isFresh(std::string_view id, double now) {
  expire(now);
  const std::uint64_t digest = digestOf(id);
  const auto [entry, added] = seen_.try_emplace(digest, now);
  if (!added) {
    if (now - entry->second < kMemory) return false;
    // Old enough, but stuck behind a younger front: it counts as forgotten.
    entry->second = now;
  }
  order_.emplace_back(now, digest);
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
