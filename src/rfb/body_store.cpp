/*
 * Hands out byte ranges by advancing a fill mark through a list of mapped blocks, mapping another
 * when none from current_ on has room. clear() rewinds the marks and trims the list.
 */
#include "rfb/body_store.h"

#include <algorithm>

#include "platform/huge_pages.h"

namespace rfb {

void BodyStore::Unmap::operator()(std::uint8_t* memory) const noexcept { platform::unmapHugePages(memory, bytes); }

std::span<std::uint8_t> BodyStore::take(std::size_t count) {
  if (count == 0) return {};
  // A block passed over is not tried again before clear(), even for a smaller body that would fit.
  for (; current_ < blocks_.size(); ++current_) {
    auto& block = blocks_[current_];
    if (block.size - block.used >= count) {
      const auto start = block.used;
      block.used += count;
      return {block.memory.get() + start, count};
    }
  }
  // Not zero-filled beyond what the mapping gives: only the pages that bodies are received
  // into are ever touched.
  const auto size = std::max(count, kBlockSize);
  Block block{std::unique_ptr<std::uint8_t, Unmap>(static_cast<std::uint8_t*>(platform::mapHugePages(size)), Unmap{size}),
              size, count};
  capacity_ += size;
  blocks_.push_back(std::move(block));
  current_ = blocks_.size() - 1;
  return {blocks_.back().memory.get(), count};
}

void BodyStore::clear() {
  current_ = 0;
  std::size_t kept = 0;
  // Sizes add up in list order: eight 4 MiB blocks reach 32 MiB and stay, a ninth and all after it
  // go.
  const auto beyond = std::ranges::find_if(blocks_, [&](const Block& block) {
    kept += block.size;
    return kept > kKeptLimit;
  });
  for (auto it = beyond; it != blocks_.end(); ++it) capacity_ -= it->size;
  blocks_.erase(beyond, blocks_.end());
  for (auto& block : blocks_) block.used = 0;
}

}  // namespace rfb
