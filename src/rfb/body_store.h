#pragma once

// Storage for the bodies of one framebuffer update. An update is read whole before any of it
// is applied, so its bodies (a whole-screen update of 1080p noise is 6 MiB of ZRLE in 34
// rectangles) are held together until the next update begins. They go into a few large
// blocks of huge-page memory that are kept from one update to the next: a buffer of its own
// for each body cost a session 1,800 page faults in its first update, about 30 ms here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rfb {

class BodyStore {
 public:
  // Blocks are at least this large; a larger body gets a block of its own size.
  static constexpr std::size_t kBlockSize = 4u << 20;
  // What the blocks kept between updates may hold together.
  static constexpr std::size_t kKeptLimit = 32u << 20;

  BodyStore() = default;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // `count` bytes, not initialised, that stay valid and untouched until clear().
  std::span<std::uint8_t> take(std::size_t count);
  // Gives up everything taken; keeps blocks up to kKeptLimit for the next update.
  void clear();
  // Bytes of all blocks, in use or not.
  std::size_t capacity() const { return capacity_; }

 private:
  struct Unmap {
    std::size_t bytes;
    void operator()(std::uint8_t* memory) const noexcept;
  };
  struct Block {
    std::unique_ptr<std::uint8_t, Unmap> memory;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  std::vector<Block> blocks_;
  // Blocks before this one are full as far as the current update goes.
  std::size_t current_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rfb
