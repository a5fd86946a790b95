#include "failing_allocator.h"

#include <cstdlib>
#include <new>

// GCC pairs the free below with the new of a caller it inlines into and warns; both are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
long allocationsLeft = -1;        // -1: no limit on the count
std::size_t smallestRefused = 0;  // 0: no limit on the size
long onlyRefused = 0;             // > 0: allocations until the one refused; 0: none
bool refused = false;
}  // namespace

void FailAllocationsAfter(long count)
{
    allocationsLeft = count;
    refused = false;
}

void FailAllocationsOfAtLeast(std::size_t bytes)
{
    smallestRefused = bytes;
    refused = false;
}

void FailOnlyAllocation(long number)
{
    onlyRefused = number;
    refused = false;
}

bool AllocationWasRefused()
{
    return refused;
}

void StopFailingAllocations()
{
    allocationsLeft = -1;
    smallestRefused = 0;
    onlyRefused = 0;
}

void* operator new(std::size_t size)
{
    const bool refuseThisOne = onlyRefused > 0 && --onlyRefused == 0;
    if (refuseThisOne || allocationsLeft == 0 || (smallestRefused != 0 && size >= smallestRefused)) {
        refused = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
