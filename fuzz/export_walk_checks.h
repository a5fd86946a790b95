// The fuzz target's checks of the export walk (included by import_walk_fuzzer.cpp, and so
// also replayed over fuzz/corpus by fault_fuzz_corpus_test): both reading layers give the
// same reason and records, a failed walk leaves the result as new, and the records keep the
// rules of <zelvora/image_exports.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_walk.h"
#include "image_exports.h"
#include "import_walk.h"

namespace export_walk_checks {

using namespace zelvora::detail;

[[noreturn]] inline void Misbehaved(const char* what)
{
    std::fprintf(stderr, "export walk misbehaved: %s\n", what);
    std::abort();
}

inline bool ReadFromBuffer(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    std::memcpy(into, static_cast<const unsigned char*>(source) + offset, count);
    return true;
}

inline std::string Describe(const ImageExports& e)
{
    std::string out = e.dllName + '\1' + std::to_string(e.machine) + (e.isDll ? "d" : "e") +
                      std::to_string(e.ordinalBase) + '\1' + std::to_string(e.functionCount) + '\n';
    for (const ExportRecord& r : e.exports) {
        out += std::to_string(r.ordinal) + '\1' + std::to_string(r.rva) + '\1' + r.forwarder + '\1';
        for (const ExportName& name : r.names) out += name.text + '\1' + std::to_string(name.position) + '\1';
        out += '\n';
    }
    for (const ExportName& name : e.unboundNames) out += name.text + '\1' + std::to_string(name.slot) + '\n';
    return out;
}

inline void CheckRecords(const ImageExports& e)
{
    const std::uint64_t forwarderEnd = std::uint64_t(e.directoryRva) + e.directorySize;
    for (std::size_t index = 0; index < e.exports.size(); ++index) {
        const ExportRecord& r = e.exports[index];
        if (r.rva == 0) Misbehaved("a record of an empty slot");
        if (index > 0 && r.ordinal <= e.exports[index - 1].ordinal) Misbehaved("records out of ordinal order");
        if (r.ordinal - e.ordinalBase >= e.functionCount) Misbehaved("an ordinal past the address table");
        if (r.forwarded != (r.rva >= e.directoryRva && r.rva < forwarderEnd))
            Misbehaved("a forwarder outside the range");
        const std::string part = r.forwarderByOrdinal ? "#" : r.forwarderName;
        if (r.forwarded && r.forwarder.find('.') != std::string::npos && !r.forwarderByOrdinal &&
            r.forwarderModule + "." + part != r.forwarder)
            Misbehaved("a forwarder's parts that do not make its text");
        for (const ExportName& name : r.names)
            if (std::uint64_t(e.ordinalBase) + name.slot != r.ordinal) Misbehaved("a name on another slot's record");
    }
}

// Both layers give the same reason and result; a failed walk leaves nothing; the hash is
// empty or 64 hex digits, and empty when no name was read.
inline void CheckImageExports(const unsigned char* image, std::size_t imageSize)
{
    const std::uint64_t budget = ImportTextBudget(imageSize);
    ImageExports inMemory;
    const ImportListFailure memoryReason = WalkImageExports(image, imageSize, inMemory, budget);
    ImageExports inBlocks;
    inBlocks.dllName = "left over from an earlier call";
    const ImageReader reader{ReadFromBuffer, image, imageSize};
    if (WalkImageExports(reader, inBlocks, budget) != memoryReason)
        Misbehaved("the walk in blocks gave another reason");
    if (Describe(inBlocks) != Describe(inMemory)) Misbehaved("the walk in blocks gave other records");
    if (memoryReason == ImportListFailure::Pe32PlusImage || memoryReason == ImportListFailure::NoImportDirectory ||
        memoryReason == ImportListFailure::Changed)
        Misbehaved("the export walk gave a reason it never gives");
    if (memoryReason != ImportListFailure::None && Describe(inMemory) != Describe(ImageExports{}))
        Misbehaved("a failed export walk left a result");
    CheckRecords(inMemory);
#ifndef ZELVORA_NO_IMPORT_HASH  // the cross builds of the tests have no SHA-256
    const std::string hash = ComputeExportHash(inMemory);
    if (hash.size() != 0 && hash.size() != 64) Misbehaved("an export hash of another length");
    bool named = false;
    for (const ExportRecord& r : inMemory.exports) named = named || !r.names.empty();
    if (!named && !hash.empty()) Misbehaved("an export hash without names");
#endif
}

}  // namespace export_walk_checks
