#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace base {

// Blocks smaller than this come cheaply from the allocator and are never kept.
inline constexpr std::size_t kSpareMinimum = std::size_t{1} << 20;

// One large block of memory kept from an owner that let go of it, for the next owner that needs
// about as much. Fresh memory from the allocator is faulted in page by page as it is first
// written, which for a large block costs more than filling it; a kept block has its pages
// already. At most one block is kept, of kSpareMinimum to `maximum` bytes, and it is handed out
// only where it holds the size asked for without wasting more than as much again.
//
// Block is a movable owner of memory with capacity() in bytes (such as Bytes), whose
// destructor frees it. Any thread may keep and take: the block changes hands by an atomic
// exchange, so no lock is taken and none is nested in a caller's. When keeps race, the last
// block stays and the others are freed. Blocks may still be let go of after static destruction
// began, so the Spare a program keeps them in is made with new and never destroyed.
template <class Block>
class Spare {
 public:
  explicit Spare(std::size_t maximum = SIZE_MAX) : maximum_(maximum) {}
  ~Spare() { Release(); }
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;

  // Keeps the block in place of the one kept before, which is freed; a block of a size that is
  // not kept is freed at once.
  void Keep(Block block) noexcept {
    const std::size_t capacity = block.capacity();
    if (capacity < kSpareMinimum || capacity > maximum_) return;
    // Without memory for the holder the block is simply freed.
    if (Block* held = new (std::nothrow) Block(std::move(block))) delete kept_.exchange(held);
  }

  // The kept block if it holds `size` bytes without wasting more than as much again; none
  // otherwise, and the block stays kept.
  std::optional<Block> Take(std::size_t size) noexcept {
    std::unique_ptr<Block> held(kept_.exchange(nullptr));
    if (!held) return std::nullopt;
    const std::size_t capacity = held->capacity();
    if (capacity < size || capacity / 2 > size) {
      // Back for a later owner; should another have come meanwhile, one of them is enough.
      delete kept_.exchange(held.release());
      return std::nullopt;
    }
    return std::move(*held);
  }

  // Frees the kept block; for when no owner is expected soon.
  void Release() noexcept { delete kept_.exchange(nullptr); }

 private:
  const std::size_t maximum_;
  std::atomic<Block*> kept_{nullptr};
};

}  // namespace base
