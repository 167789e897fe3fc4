/*
 * Hashes a ticket over the same three fields that equality compares, so equal tickets hash alike.
 */
#include "tunnel/relay_ticket.h"

#include "platform/hash_combine.h"

std::size_t std::hash<tunnel::RelayTicket>::operator()(const tunnel::RelayTicket& ticket) const noexcept {
  std::size_t seed = 0;
  platform::hashCombine(seed, ticket.server);
  platform::hashCombine(seed, ticket.port);
  platform::hashCombineBytes(seed, ticket.session);
  return seed;
}
