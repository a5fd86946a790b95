// Replays every committed fuzz input (fuzz/corpus: minimised inputs, and every input that
// once crashed or misbehaved) through the fuzz target's own checks, in the ordinary suite:
// natively, under the sanitizers and on Windows. A misbehaving input aborts with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::string& corpusDirectory = PathArgument();  // from the command line

TEST(FaultFuzzCorpus, EveryCommittedInputPassesTheChecks)
{
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpusDirectory)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = ReadWholeFile(entry.path().string());
        // An exact-size heap copy: a read past its end is a real over-read.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + !bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), copy.get());
        SCOPED_TRACE(entry.path().filename().string());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
        ++inputs;
    }
    EXPECT_GT(inputs, 0) << "no input in " << corpusDirectory;
}

}  // namespace
