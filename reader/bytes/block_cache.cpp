// Where the blocks of a file's walk live: a buffer per thread, reused by each call on it.
#include "image_bytes.h"

namespace zelvora::detail {

namespace {

// The calling thread's buffer: made at its first call, freed when the thread ends (as every
// thread's thread_local objects are, whoever started the thread), so that a thread holds at
// most one. Not for signal handlers: the reader allocates, which no handler may.
struct ThreadBlocks {
    unsigned char* bytes = nullptr;
    bool lent = false;  // to a call on this thread that has not ended
    ~ThreadBlocks();
};

// Set when the thread's buffer has gone. Trivially destructible, so that it stays readable
// after: a destructor run after the thread's thread_local objects (a global's at exit) may
// still call the reader, and it then uses a buffer of its own.
thread_local bool threadBlocksGone = false;
thread_local ThreadBlocks threadBlocks;

ThreadBlocks::~ThreadBlocks()
{
    delete[] bytes;
    threadBlocksGone = true;
}

}  // namespace

unsigned char* LendBlockBytes()
{
    if (!threadBlocksGone) {
        ThreadBlocks& own = threadBlocks;
        if (!own.lent) {
            if (own.bytes == nullptr) own.bytes = new unsigned char[BlockCount * BlockSize];
            own.lent = true;
            return own.bytes;
        }
    }
    return new unsigned char[BlockCount * BlockSize];
}

void ReturnBlockBytes(unsigned char* bytes)
{
    if (!threadBlocksGone && bytes == threadBlocks.bytes) {
        threadBlocks.lent = false;
        return;
    }
    delete[] bytes;
}

}  // namespace zelvora::detail
