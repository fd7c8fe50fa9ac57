/*
 * Looks up a translated block's analysis, decoding and timing it on a miss. Flash blocks keep an
 * entry per start address, reused while the size matches; code elsewhere shares one entry, which
 * the next such lookup overwrites. Forgetting zeroes an entry's size, so the next lookup refills
 * it in place.
 */
#include "emu/block_cache.h"

#include <span>

#include "emu/isa/thumb.h"

namespace emu {

const CachedBlock& BlockCache::at(std::uint32_t address, std::uint32_t size) {
  CachedBlock* block = &other_;
  if (address - kFlashBase < kFlashSize) {
    CachedBlock*& slot = flash_slots_[(address - kFlashBase) / 2];
    if (slot != nullptr && slot->size == size) return *slot;
    // A deque never moves its elements as it grows at the end, so the slots' pointers stay valid.
    if (slot == nullptr) slot = &blocks_.emplace_back();
    block = slot;
  }
  const std::uint8_t* code = memory_.at(address, size);
  const std::span<const std::uint8_t> bytes =
      code != nullptr ? std::span(code, size) : std::span<const std::uint8_t>();
  const FlashWord flash_word = [this](std::uint32_t at) {
    return in_flash(at) ? memory_.word(at) : std::nullopt;
  };
  const DecodedBlock decoded = decode_block(bytes, address);
  block->size = size;
  block->repeats_unchanged = repeats_unchanged(decoded);
  block->timing = block_timing(decoded, address, timing_, flash_word);
  const std::vector<FlashRead>& reads = block->timing.flash_reads;
  // One instruction read gives its address; two reads, or a single data read, give kNoAddress.
  block->only_line = reads.size() == 1 && !reads[0].data ? reads[0].address : kNoAddress;
  block->observed = observer_ != nullptr && observer_->observes(address, bytes);
  return *block;
}

void BlockCache::forget(std::uint32_t address, std::uint32_t length) {
  for (std::uint32_t at = address - kFlashBase; at < address - kFlashBase + length && at < kFlashSize;
       at += 2) {
    if (CachedBlock* block = flash_slots_[at / 2]) block->size = 0;  // no block has that size
  }
}

}  // namespace emu
