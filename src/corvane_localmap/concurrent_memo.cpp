/*
 * Supplies, under CORVANE_MEMO_STD_ALLOCATOR, an allocation pair that forwards to the global
 * operator new and delete.
 */
#include "corvane_localmap/concurrent_memo.h"

#include <new>

namespace corvane::localmap {

#ifdef CORVANE_MEMO_STD_ALLOCATOR
void* memo_allocate(std::size_t bytes) { return ::operator new(bytes); }
void memo_deallocate(void* p) noexcept { ::operator delete(p); }
#endif

}  // namespace corvane::localmap
