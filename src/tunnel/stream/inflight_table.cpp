/*
 * Each ring slot holds a sequence number and an index into nodes_, and the send-time list links
 * the same nodes by index, so both orders share one entry. Removal releases the node for reuse and
 * leaves its slot to trim(). Entry pointers and references last only until clear() or an add()
 * that grows nodes_.
 */
#include "tunnel/stream/inflight_table.h"

namespace tunnel {

namespace {
// Tombstones tolerated beyond the live count before the ring is compacted.
constexpr std::size_t kTombstoneSlack = 64;
// A power of two, which doubling preserves, because slot() wraps an index by masking with the ring
// size minus one.
constexpr std::size_t kInitialCapacity = 64;
}  // namespace

InflightTable::Entry& InflightTable::add(std::uint32_t seq, bool isFin, double now) {
  assert(count_ == 0 || seq > slot(count_ - 1).seq);
  if (count_ == ring_.size()) relayout(ring_.empty() ? kInitialCapacity : ring_.size() * 2);
  std::int32_t node;
  if (!freeNodes_.empty()) {
    node = freeNodes_.back();
    freeNodes_.pop_back();
  } else {
    node = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& n = nodes_[node];
  n.seq = seq;
  n.entry.payload.clear();
  n.entry.isFin = isFin;
  n.entry.firstSent = now;
  n.entry.lastSent = now;
  n.entry.retransmitted = false;
  slot(count_++) = Slot{seq, node};
  ++live_;
  linkBySendTime(node);
  return n.entry;
}

InflightTable::Entry* InflightTable::find(std::uint32_t seq) {
  const auto i = lowerBound(seq);
  if (i == count_) return nullptr;
  const Slot& s = slot(i);
  // A tombstone keeps its number for the bisection, so a matching number alone is not a hit.
  if (s.seq != seq || s.node < 0) return nullptr;
  return &nodes_[s.node].entry;
}

InflightTable::Entry* InflightTable::markResent(std::uint32_t seq, double now) {
  const auto i = lowerBound(seq);
  if (i == count_ || slot(i).seq != seq || slot(i).node < 0) return nullptr;
  const auto node = slot(i).node;
  // Unlinked before lastSent changes, since linkBySendTime() finds the new place by comparing
  // times in the sorted list.
  unlinkBySendTime(node);
  Entry& entry = nodes_[node].entry;
  entry.lastSent = now;
  entry.retransmitted = true;
  linkBySendTime(node);
  return &entry;
}

void InflightTable::clear() {
  nodes_.clear();
  freeNodes_.clear();
  ring_.clear();
  head_ = count_ = tombstones_ = live_ = 0;
  oldest_ = newest_ = -1;
}

// Index of the first slot, live or tombstone, numbered `seq` or higher; count_ if none. With 5, 7,
// 9 and seq 6, the middle 7 sets high to 1, then 5 sets low to 1, giving 1.
std::size_t InflightTable::lowerBound(std::uint64_t seq) const {
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    const auto mid = low + (high - low) / 2;
    if (slot(mid).seq < seq) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Times normally never go backwards, so the walk below stops at once; it only keeps the
// order right for an owner whose clock stepped back.
void InflightTable::linkBySendTime(std::int32_t node) {
  const double at = nodes_[node].entry.lastSent;
  auto before = newest_;
  while (before >= 0 && nodes_[before].entry.lastSent > at) before = nodes_[before].older;
  Node& n = nodes_[node];
  n.older = before;
  // With no older node this one goes in front of the current oldest, which is -1 in an empty list,
  // so the node becomes both ends.
  n.newer = before >= 0 ? nodes_[before].newer : oldest_;
  if (n.newer >= 0) {
    nodes_[n.newer].older = node;
  } else {
    newest_ = node;
  }
  if (before >= 0) {
    nodes_[before].newer = node;
  } else {
    oldest_ = node;
  }
}

void InflightTable::unlinkBySendTime(std::int32_t node) {
  Node& n = nodes_[node];
  if (n.older >= 0) {
    nodes_[n.older].newer = n.newer;
  } else {
    oldest_ = n.newer;
  }
  if (n.newer >= 0) {
    nodes_[n.newer].older = n.older;
  } else {
    newest_ = n.older;
  }
  n.older = n.newer = -1;
}

void InflightTable::release(std::int32_t node) {
  unlinkBySendTime(node);
  freeNodes_.push_back(node);
  --live_;
}

// Leaves a live slot at both ends, or no slots, because lowest() and highestSeq() read the ends
// unchecked.
void InflightTable::trim() {
  while (count_ > 0 && slot(0).node < 0) {
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    --tombstones_;
  }
  while (count_ > 0 && slot(count_ - 1).node < 0) {
    --count_;
    --tombstones_;
  }
  if (tombstones_ > live_ + kTombstoneSlack) relayout(ring_.size());
}

// Copies the slots into a ring of `capacity` from index 0, leaving the tombstones behind.
void InflightTable::relayout(std::size_t capacity) {
  std::vector<Slot> ring(capacity);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& s = slot(i);
    if (s.node >= 0) ring[kept++] = s;
  }
  // Swapped in only after the loop, which reads the old ring through the old head_.
  ring_ = std::move(ring);
  head_ = 0;
  count_ = kept;
  tombstones_ = 0;
}

}  // namespace tunnel
