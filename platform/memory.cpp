#include "platform/memory.h"

#include <malloc.h>

size_t heap_block_size(const void* block) {
    if (!block) return 0;
    // The allocator's chunk is the usable part and one size word before it.
    return malloc_usable_size(const_cast<void*>(block)) + sizeof(size_t);
}
