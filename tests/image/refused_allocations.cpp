// The program's own global allocation, in a file of its own so that no caller sees it inlined.
#include "refused_allocations.h"

#include <cstdlib>
#include <new>

std::size_t refuseAllocationsFrom = SIZE_MAX;

void* operator new(std::size_t size) {
    if (size < refuseAllocationsFrom)
        if (void* block = std::malloc(size == 0 ? 1 : size))
            return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
