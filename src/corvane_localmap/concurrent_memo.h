// The maps' memo of query results: a table that concurrent queries fill, emptied by the map's
// next change. Lookups take no lock: an open-addressing table of slots claimed by one
// compare-and-swap each, emptied at once by a generation. What does not fit in the table's half
// goes to a locked overflow, and the next emptying sizes the table for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace corvane::localmap {

template <class K, class V, class Hash, class Equal = std::equal_to<K>>
class ConcurrentMemo {
 public:
  ConcurrentMemo() { allocate(kInitialSlots); }
  // Moved only while no query runs.
  ConcurrentMemo(ConcurrentMemo&& other) noexcept { take(other); }
  ConcurrentMemo& operator=(ConcurrentMemo&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // The key's value, or null. Stable until the next clear().
  const V* find(const K& key) const {
    if (const V* known = find_in_table(key, mix(key))) return known;
    if (!spilled_.load(std::memory_order_acquire)) return nullptr;
    const std::lock_guard lock(overflow_mutex_);
    const auto it = overflow_.find(key);
    return it == overflow_.end() ? nullptr : it->second.get();
  }

  // Stores the value unless the key already has one, and returns the key's stored value, stable
  // until the next clear(). Queries racing on a new key may each keep the value they computed:
  // a value must depend on its key alone.
  const V& emplace(const K& key, V value) {
    const std::uint64_t h = mix(key);
    const std::uint64_t claimed = word_of(h, kBusy);
    if (used_.load(std::memory_order_relaxed) < (mask_ + 1) / 2) {
      for (std::size_t i = start(h), probes = 0; probes <= mask_; i = (i + 1) & mask_, ++probes) {
        Slot& slot = slots_[i];
        std::uint64_t w = slot.word.load(std::memory_order_acquire);
        while (!current(w)) {
          if (slot.word.compare_exchange_weak(w, claimed, std::memory_order_acq_rel, std::memory_order_acquire)) {
            used_.fetch_add(1, std::memory_order_relaxed);
            slot.key = key;
            values_[i] = std::move(value);
            slot.word.store(word_of(h, kReady), std::memory_order_release);
            return values_[i];
          }
        }
        if (tag(w) != tag_of(h)) continue;
        ready(slot.word, w);
        if (equal_(slot.key, key)) return values_[i];
        if (used_.load(std::memory_order_relaxed) >= (mask_ + 1) / 2) break;
      }
    }
    // The table is half full: keys it does not hold go to the overflow.
    if (const V* known = find_in_table(key, h)) return *known;
    const std::lock_guard lock(overflow_mutex_);
    auto [it, inserted] = overflow_.try_emplace(key);
    if (inserted) {
      it->second = std::make_unique<V>(std::move(value));
      spilled_.store(true, std::memory_order_release);
    }
    return *it->second;
  }

  bool empty() const { return used_.load(std::memory_order_relaxed) == 0 && !spilled_.load(std::memory_order_relaxed); }

  // Empties the memo; only while no query runs. A memo that overflowed grows for the next time.
  void clear() {
    if (spilled_.load(std::memory_order_relaxed)) {
      std::size_t slots = mask_ + 1;
      const std::size_t wanted = used_.load(std::memory_order_relaxed) + overflow_.size();
      while (slots / 2 < wanted * 2) slots *= 2;
      overflow_.clear();
      spilled_.store(false, std::memory_order_relaxed);
      allocate(slots);
    } else if (used_.load(std::memory_order_relaxed) != 0) {
      if (++generation_ == 0) allocate(mask_ + 1);  // wrapped: every word back to 0
    }
    used_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kInitialSlots = 1024;
  static constexpr std::uint64_t kBusy = 1, kReady = 2;

  // Word: generation (high 32 bits), 30 bits of the key's hash, state (low 2 bits). A word of
  // another generation is an empty slot.
  struct Slot {
    std::atomic<std::uint64_t> word{0};
    K key{};
  };

  static std::uint64_t mix(const K& key) { return static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ull; }
  std::size_t start(std::uint64_t h) const { return static_cast<std::size_t>(h >> 34) & mask_; }
  static std::uint64_t tag_of(std::uint64_t h) { return (h >> 2) & 0x3fffffffull; }
  static std::uint64_t tag(std::uint64_t w) { return (w >> 2) & 0x3fffffffull; }
  bool current(std::uint64_t w) const { return (w >> 32) == generation_; }
  std::uint64_t word_of(std::uint64_t h, std::uint64_t state) const {
    return (static_cast<std::uint64_t>(generation_) << 32) | (tag_of(h) << 2) | state;
  }
  // Waits while the slot's key and value are being written: a copy, so the wait is short.
  static void ready(const std::atomic<std::uint64_t>& word, std::uint64_t w) {
    while ((w & 3) == kBusy) {
      std::this_thread::yield();
      w = word.load(std::memory_order_acquire);
    }
  }
  const V* find_in_table(const K& key, std::uint64_t h) const {
    for (std::size_t i = start(h), probes = 0; probes <= mask_; i = (i + 1) & mask_, ++probes) {
      std::uint64_t w = slots_[i].word.load(std::memory_order_acquire);
      if (!current(w)) return nullptr;
      if (tag(w) != tag_of(h)) continue;
      ready(slots_[i].word, w);
      if (equal_(slots_[i].key, key)) return &values_[i];
    }
    return nullptr;
  }

  void allocate(std::size_t slots) {
    slots_ = std::make_unique<Slot[]>(slots);
    values_ = std::make_unique<V[]>(slots);
    mask_ = slots - 1;
    generation_ = 1;
  }
  void take(ConcurrentMemo& other) {
    slots_ = std::move(other.slots_);
    values_ = std::move(other.values_);
    mask_ = other.mask_;
    generation_ = other.generation_;
    used_.store(other.used_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    overflow_ = std::move(other.overflow_);
    spilled_.store(other.spilled_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.allocate(kInitialSlots);
    other.used_.store(0, std::memory_order_relaxed);
    other.overflow_.clear();
    other.spilled_.store(false, std::memory_order_relaxed);
  }

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<V[]> values_;
  std::size_t mask_ = 0;
  std::uint32_t generation_ = 1;
  std::atomic<std::size_t> used_{0};  // slots claimed in this generation
  [[no_unique_address]] Equal equal_{};
  mutable std::mutex overflow_mutex_;
  std::unordered_map<K, std::unique_ptr<V>, Hash, Equal> overflow_;
  std::atomic<bool> spilled_{false};
};

}  // namespace corvane::localmap
