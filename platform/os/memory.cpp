#include "platform/os/memory.h"

#include <malloc.h>

#include <climits>

namespace quelor::platform {

void MapLargeBlocks(size_t min_bytes) {
  // Setting the threshold also turns off the allocator's raising of it and
  // of the heap trim threshold.
  mallopt(M_MMAP_THRESHOLD, min_bytes > INT_MAX ? INT_MAX : static_cast<int>(min_bytes));
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace quelor::platform
