// The process's heap.
#pragma once

#include <cstddef>

namespace quelor::platform {

// Serves every allocation of min_bytes or more with pages of its own, which
// go back to the system as soon as the block is freed. Without this the
// allocator raises its own threshold as large blocks come and go, serves
// them from its per-thread heaps and keeps them there once freed, so a burst
// of large transfers leaves the process holding their memory. Also keeps
// the heaps trimmed at the allocator's default threshold. Call once at
// process start, before other threads run.
void MapLargeBlocks(size_t min_bytes);

// Hands the heaps' free memory back to the system, in every allocator arena,
// so that memory freed after a large piece of work stops counting as the
// process's resident memory. Takes a moment (it walks the free lists); call
// it after large frees, not after every one. Thread-safe.
void ReturnFreeMemory();

}  // namespace quelor::platform
