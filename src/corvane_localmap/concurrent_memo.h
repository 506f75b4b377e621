// The maps' memo of query results: a map that concurrent queries fill, emptied by the map's next
// change. Its nodes come from oneTBB's allocator, except under ThreadSanitizer: that allocator is
// not built with the sanitizer, so memory it recycles between threads would be reported as races.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <tbb/concurrent_unordered_map.h>

#if defined(__SANITIZE_THREAD__)
#define CORVANE_MEMO_STD_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_MEMO_STD_ALLOCATOR 1
#endif
#endif

namespace corvane::localmap {

#ifdef CORVANE_MEMO_STD_ALLOCATOR
// Plain operator new and delete, called out of line so that the compiler does not look into the
// container's node arithmetic with the allocation's size.
void* memo_allocate(std::size_t bytes);
void memo_deallocate(void* p) noexcept;

template <class T>
struct MemoAllocator {
  using value_type = T;
  MemoAllocator() = default;
  template <class U>
  MemoAllocator(const MemoAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(memo_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memo_deallocate(p); }
  template <class U>
  bool operator==(const MemoAllocator<U>&) const noexcept {
    return true;
  }
};
#else
template <class T>
using MemoAllocator = tbb::tbb_allocator<T>;
#endif

template <class K, class V, class Hash, class Equal = std::equal_to<K>>
using ConcurrentMemo = tbb::concurrent_unordered_map<K, V, Hash, Equal, MemoAllocator<std::pair<const K, V>>>;

}  // namespace corvane::localmap
