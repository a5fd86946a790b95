// Allocation made to fail on demand, for the tests of what running out of memory does. A
// test program that uses these functions gets this file's operator new in place of the
// run-time's: it allocates with malloc until told otherwise.
#pragma once

#include <cstddef>

// The next `count` allocations succeed, every one after them fails.
void FailAllocationsAfter(long count);
// Every request of at least `bytes` fails.
void FailAllocationsOfAtLeast(std::size_t bytes);
// Only the `number`-th allocation from now (1: the next one) fails; the others succeed.
// Sweeping `number` upwards fails each allocation of a piece of work in turn.
void FailOnlyAllocation(long number);
// Whether an allocation has been refused since the last rule was set.
bool AllocationWasRefused();
// Back to allocating normally.
void StopFailingAllocations();
