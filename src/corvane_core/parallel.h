// The parallel patterns of the library, written once over the process-wide worker pool.
//
// Each helper takes `multi_core`: without it the same body runs over the whole range on the
// calling thread, so the single-core path is the same function. Work on the pool is isolated
// (tbb::this_task_arena::isolate): a caller that holds a lock never picks up an unrelated task
// that might wait for the same lock while its own tasks finish.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace corvane::core {

// The fewest indices one task of a parallel loop takes, and the size of a part of a gather.
inline constexpr std::size_t kParallelGrain = 1024;

// body(begin, end) over [0, n): once over the whole range, or over ranges on the pool, which
// splits no range of `grain` indices or fewer.
template <class Body>
void parallel_for(std::size_t n, bool multi_core, std::size_t grain, Body&& body) {
  if (!multi_core) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

// The same with a grain of kParallelGrain indices.
template <class Body>
void parallel_for(std::size_t n, bool multi_core, Body&& body) {
  parallel_for(n, multi_core, kParallelGrain, std::forward<Body>(body));
}

// part(p) for every p in [0, parts) on the pool, each part a task of its own: for work already cut
// into parts of a chosen size.
template <class Part>
void parallel_parts(std::size_t parts, Part&& part) {
  parallel_for(parts, true, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p != end; ++p) part(p);
  });
}

// fill(begin, end, list) appends what [begin, end) yields to `list`, in index order. On the
// pool each part of kParallelGrain indices fills a list of its own and the parts are appended to
// `out` in index order, so both modes give the same list.
template <class T, class Fill>
void parallel_gather(std::size_t n, bool multi_core, std::vector<T>& out, Fill&& fill) {
  if (!multi_core) {
    fill(std::size_t{0}, n, out);
    return;
  }
  std::vector<std::vector<T>> parts((n + kParallelGrain - 1) / kParallelGrain);
  parallel_parts(parts.size(), [&](std::size_t p) {
    const std::size_t begin = p * kParallelGrain;
    fill(begin, std::min(n, begin + kParallelGrain), parts[p]);
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(out.size() + total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
}

// a() and b() side by side on the pool, or a() then b().
template <class A, class B>
void fork_join(bool multi_core, A&& a, B&& b) {
  if (!multi_core) {
    a();
    b();
    return;
  }
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(a, b); });
}

// std::sort, or tbb::parallel_sort on the pool; both give the same order exactly when `less`
// leaves no two distinct elements equivalent.
template <class It, class Less>
void parallel_sort(It first, It last, Less less, bool multi_core) {
  if (!multi_core) {
    std::sort(first, last, less);
    return;
  }
  tbb::this_task_arena::isolate([&] { tbb::parallel_sort(first, last, less); });
}

}  // namespace corvane::core
