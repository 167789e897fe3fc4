#pragma once

// The segments a stream has sent and not yet seen acknowledged. An acknowledgement names
// ranges of sequence numbers and the timers ask for the lowest number and the oldest
// transmission, so the table keeps two orders at once:
//   - by sequence number: a ring of slots in ascending order, searched by bisection.
//     Entries removed from the middle leave a tombstone that is dropped when it reaches
//     an end, or all at once when tombstones outnumber the live entries, so memory stays
//     proportional to what is in flight however the peer acknowledges;
//   - by time of the latest transmission: a doubly linked list through the entries,
//     oldest first. A transmission at the current time moves the entry to the newest end.
// Walking a range costs the entries (and tombstones) inside it, never its width.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"

namespace tunnel {

class InflightTable {
 public:
  struct Entry {
    platform::Bytes payload;  // empty for the FIN
    bool isFin = false;
    double firstSent = 0;
    double lastSent = 0;
    bool retransmitted = false;
  };

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Stores a new entry sent at `now`. `seq` is above every number stored before. The entry's
  // payload is empty but may keep the capacity of an earlier one.
  Entry& add(std::uint32_t seq, bool isFin, double now);

  Entry* find(std::uint32_t seq);

  // Records a retransmission at `now`. No effect for a number not in the table.
  Entry* markResent(std::uint32_t seq, double now);

  // The table must not be empty for these.
  std::uint32_t lowestSeq() const { return slot(0).seq; }
  const Entry& lowest() const { return nodes_[slot(0).node].entry; }
  std::uint32_t highestSeq() const { return slot(count_ - 1).seq; }
  const Entry& earliestSent() const { return nodes_[oldest_].entry; }
  const Entry& latestSent() const { return nodes_[newest_].entry; }

  // Removes every entry with from <= seq < to, lowest first, showing each to
  // visit(seq, entry) just before it goes. `visit` must not change the table.
  template <typename Visit>
  void removeRange(std::uint64_t from, std::uint64_t to, Visit&& visit) {
    if (from >= to) return;
    for (std::size_t i = lowerBound(from); i < count_; ++i) {
      Slot& s = slot(i);
      if (s.seq >= to) break;
      if (s.node < 0) continue;
      visit(s.seq, static_cast<const Entry&>(nodes_[s.node].entry));
      release(s.node);
      s.node = -1;
      ++tombstones_;
    }
    trim();
  }

  // Shows entries to visit(seq, entry) from the oldest transmission on, while it returns
  // true. `visit` must not change the table.
  template <typename Visit>
  void forEachBySendTime(Visit&& visit) const {
    for (auto n = oldest_; n >= 0; n = nodes_[n].newer) {
      if (!visit(nodes_[n].seq, static_cast<const Entry&>(nodes_[n].entry))) return;
    }
  }

  void clear();

 private:
  struct Node {
    Entry entry;
    std::uint32_t seq = 0;
    std::int32_t older = -1;
    std::int32_t newer = -1;
  };
  struct Slot {
    std::uint32_t seq;
    std::int32_t node;  // -1: removed
  };

  Slot& slot(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Slot& slot(std::size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  std::size_t lowerBound(std::uint64_t seq) const;
  void linkBySendTime(std::int32_t node);
  void unlinkBySendTime(std::int32_t node);
  void release(std::int32_t node);
  void trim();
  void relayout(std::size_t capacity);

  std::vector<Node> nodes_;
  std::vector<std::int32_t> freeNodes_;
  std::vector<Slot> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;  // slots in use, tombstones included
  std::size_t tombstones_ = 0;
  std::size_t live_ = 0;
  std::int32_t oldest_ = -1;
  std::int32_t newest_ = -1;
};

}  // namespace tunnel
