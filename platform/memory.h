// What the allocator really holds for a block, so that memory budgets count
// what a kept allocation costs rather than what was asked for.
#pragma once

#include <cstddef>

// Bytes the heap gives up for block (from malloc or operator new): its usable
// size, rounded up by the allocator, plus the size word the allocator keeps
// in front of every block. 0 for null.
size_t heap_block_size(const void* block);
