// Allocation made to fail on demand, for the tests of what running out of memory does. A
// test program that uses these functions gets this file's operator new in place of the
// run-time's: it allocates with malloc until told otherwise.
#pragma once

#include <cstddef>

// The next `count` allocations succeed, every one after them fails.
void FailAllocationsAfter(long count);
// Every request of at least `bytes` fails.
void FailAllocationsOfAtLeast(std::size_t bytes);
// Back to allocating normally.
void StopFailingAllocations();
