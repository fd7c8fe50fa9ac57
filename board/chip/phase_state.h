// The words of a model's state that a periodic tick goes round through, measured against the time:
// compared whole, kept without the heap (the tick waits take one at every boundary).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace board {

class PhaseState {
 public:
  static constexpr std::size_t kWords = 48;

  void add(std::initializer_list<std::uint64_t> words) {
    if (size_ + words.size() > kWords) throw std::logic_error("a tick phase of more words than kept");
    for (const std::uint64_t w : words) words_[size_++] = w;
  }
  template <typename Words>
  void add_all(const Words& words) {
    for (const auto w : words) add({w});
  }
  bool operator==(const PhaseState&) const = default;

 private:
  std::array<std::uint64_t, kWords> words_{};
  std::size_t size_ = 0;
};

}  // namespace board
