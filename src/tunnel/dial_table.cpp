/*
 * Works on two maps: dials by id, which the table owns, and rounds by index, each naming its dial
 * by id. A dial also lists its round indexes in the order they were added, and that list drives
 * both eviction and the cleanup when the dial is taken out.
 */
#include "tunnel/dial_table.h"

#include <algorithm>

namespace tunnel {

TunnelDial& DialTable::add(std::unique_ptr<TunnelDial> dial) {
  const std::string id = dial->id;
  return *dials_.insert_or_assign(id, std::move(dial)).first->second;
}

TunnelDial* DialTable::find(const std::string& id) {
  const auto found = dials_.find(id);
  return found == dials_.end() ? nullptr : found->second.get();
}

std::unique_ptr<TunnelDial> DialTable::take(const std::string& id) {
  const auto found = dials_.find(id);
  if (found == dials_.end()) return nullptr;
  auto dial = std::move(found->second);
  dials_.erase(found);
  // The list can still name rounds that were already answered; erasing an absent index does
  // nothing.
  for (const auto round : dial->rounds) rounds_.erase(round);
  return dial;
}

std::vector<std::string> DialTable::ids() const {
  std::vector<std::string> result;
  result.reserve(dials_.size());
  for (const auto& [id, dial] : dials_) result.push_back(id);
  return result;
}

TunnelDial* DialTable::ownerOfSpare(int spare) {
  for (auto& [id, dial] : dials_) {
    if (std::find(dial->spares.begin(), dial->spares.end(), spare) != dial->spares.end()) return dial.get();
  }
  return nullptr;
}

void DialTable::addRound(TunnelDial& dial, std::uint32_t index, NoiseIK::Initiator initiator) {
  rounds_.emplace(index, TunnelRound{dial.id, std::move(initiator)});
  dial.rounds.push_back(index);
  // With the limit of 8, a ninth index pushes out the first. Answered rounds still count, so fewer
  // than eight may be waiting.
  if (dial.rounds.size() > kMaximumRounds) {
    rounds_.erase(dial.rounds.front());
    dial.rounds.erase(dial.rounds.begin());
  }
}

TunnelRound* DialTable::findRound(std::uint32_t index) {
  const auto found = rounds_.find(index);
  return found == rounds_.end() ? nullptr : &found->second;
}

void DialTable::eraseRound(std::uint32_t index) { rounds_.erase(index); }

std::map<std::string, std::unique_ptr<TunnelDial>> DialTable::release() {
  rounds_.clear();
  // The exchange leaves dials_ empty, which a plain move does not promise.
  return std::exchange(dials_, {});
}

}  // namespace tunnel
