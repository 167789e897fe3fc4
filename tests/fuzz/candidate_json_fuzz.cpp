// The JSON readers of candidates, relay tickets and peer keys: anything that decodes must
// encode to JSON that decodes to the same value.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "tunnel/candidate.h"
#include "tunnel/peer_keys.h"
#include "tunnel/relay_ticket.h"

namespace {

template <typename T>
void roundTrip(const nlohmann::json& json) {
  T value;
  try {
    value = json.get<T>();
  } catch (const std::exception&) {
    return;
  }
  const nlohmann::ordered_json encoded = value;
  if (nlohmann::json::parse(encoded.dump()).get<T>() != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  roundTrip<tunnel::Candidate>(json);
  roundTrip<std::vector<tunnel::Candidate>>(json);
  roundTrip<tunnel::RelayTicket>(json);
  roundTrip<tunnel::PeerKeys>(json);
  if (json.is_object() && json.contains("candidates")) roundTrip<std::vector<tunnel::Candidate>>(json["candidates"]);
  return 0;
}
