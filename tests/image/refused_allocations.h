// Makes this test program's allocations fail from a size on, as they would with the memory used up.
#pragma once

#include <cstddef>
#include <cstdint>

extern std::size_t refuseAllocationsFrom;

class RefusedAllocations {
  public:
    explicit RefusedAllocations(std::size_t from) { refuseAllocationsFrom = from; }
    ~RefusedAllocations() { refuseAllocationsFrom = SIZE_MAX; }
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};
