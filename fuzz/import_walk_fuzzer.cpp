// libFuzzer target over the import walk, the code that runs on every file, over bytes in
// memory and over the same bytes read in blocks; and over the image import walk (both
// layouts, both directories, records) and the import hash of what it found.
// The first input byte picks the mode (0, 1 or another value); the rest is the image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_walk_checks.h"
#include "image_walk.h"
#include "import_walk.h"

// The reader's inner parts, below its interface.
using namespace zelvora::detail;

namespace {

// Byte % 4: 0 lists module names, 1 and 2 list functions (the mode both programs use),
// 3 gives some other value (3, 7, ... 127, -125, ... -1), which lists nothing.
ImportListMode ModeOf(std::uint8_t selector)
{
    switch (selector % 4) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    default: return static_cast<std::int8_t>(selector);
    }
}

[[noreturn]] void Misbehaved(const char* what)
{
    std::fprintf(stderr, "import walk misbehaved: %s\n", what);
    std::abort();
}

void CheckEntries(const ImportList& list)
{
    for (const std::string& entry : list)
        if (entry.find('\0') != std::string::npos) Misbehaved("an entry holds a zero byte");
}

// Every function entry of mode 1 belongs to a module that mode 0 lists, in the same order.
void CheckFunctionsFollowModules(const ImportList& functions, const ImportList& modules)
{
    std::size_t module = 0;
    for (const std::string& entry : functions) {
        while (module < modules.size() &&
               entry.compare(0, modules[module].size() + ImportSeparator.size(),
                             modules[module] + ImportSeparator) != 0)
            ++module;
        if (module == modules.size()) Misbehaved("a function entry of no listed module");
    }
}

// The image read in blocks, as a file is read on POSIX, from the same buffer.
bool ReadFromBuffer(const void* source, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    std::memcpy(into, static_cast<const unsigned char*>(source) + offset, count);
    return true;
}

// The walk in blocks gives what the walk in memory gives: the same reason, the same list.
void CheckBlocksAgree(const unsigned char* image, std::size_t imageSize, ImportListMode mode)
{
    ImportList inMemory;
    ImportList inBlocks = {"left over from an earlier call"};
    const std::uint64_t budget = ImportTextBudget(imageSize);
    const ImportListFailure memoryReason = WalkImportDirectory(image, imageSize, inMemory, mode, budget);
    const ImageReader reader{ReadFromBuffer, image, imageSize};
    if (WalkImportDirectory(reader, inBlocks, mode, budget) != memoryReason)
        Misbehaved("the walk in blocks gave another reason");
    if (inBlocks != inMemory) Misbehaved("the walk in blocks gave another list");
}

std::string Describe(const std::vector<ImportRecord>& records)
{
    std::string out;
    for (const ImportRecord& r : records) {
        if (r.module.find('\0') != std::string::npos || r.name.find('\0') != std::string::npos)
            Misbehaved("a record holds a zero byte");
        if (r.byOrdinal && (!r.name.empty() || r.hint != 0)) Misbehaved("a record by ordinal has a name or hint");
        if (!r.byOrdinal && r.ordinal != 0) Misbehaved("a record by name has an ordinal");
        out += r.module + '\1' + r.name + '\1' + std::to_string(r.ordinal) + '\1' + std::to_string(r.hint) + '\1' +
               std::to_string(r.iatRva) + '\1' + std::to_string(r.moduleHandleRva) + (r.rvaBased ? "r" : "v") + '\n';
    }
    return out;
}

// Both layers give the same reason, records and delay-load directory's reason; a failed walk
// leaves nothing; the hash is empty or 32 hex digits, and empty when the import directory
// gave no record.
void CheckImageImports(const unsigned char* image, std::size_t imageSize)
{
    const std::uint64_t budget = ImportTextBudget(imageSize);
    ImageImports inMemory;
    const ImportListFailure memoryReason = WalkImageImports(image, imageSize, inMemory, budget);
    ImageImports inBlocks;
    inBlocks.imports.resize(2);
    const ImageReader reader{ReadFromBuffer, image, imageSize};
    if (WalkImageImports(reader, inBlocks, budget) != memoryReason)
        Misbehaved("the image walk in blocks gave another reason");
    if (memoryReason != ImportListFailure::None && (!inMemory.imports.empty() || !inMemory.delayImports.empty()))
        Misbehaved("a failed image walk left records");
    if (memoryReason == ImportListFailure::Pe32PlusImage || memoryReason == ImportListFailure::NoImportDirectory)
        Misbehaved("the image walk gave a reason it never gives");
    if (inBlocks.layout != inMemory.layout || Describe(inBlocks.imports) != Describe(inMemory.imports) ||
        Describe(inBlocks.delayImports) != Describe(inMemory.delayImports) ||
        inBlocks.delayImportsFailure != inMemory.delayImportsFailure)
        Misbehaved("the image walk in blocks gave other records");
    if (memoryReason != ImportListFailure::None && inMemory.delayImportsFailure != ImportListFailure::None)
        Misbehaved("a failed image walk left a delay-load directory's reason");
#ifndef ZELVORA_NO_IMPORT_HASH  // the cross builds of the tests have no MD5
    const std::string hash = ComputeImportHash(inMemory);
    if (hash.size() != 0 && hash.size() != 32) Misbehaved("an import hash of another length");
    if (inMemory.imports.empty() && !hash.empty()) Misbehaved("an import hash without imports");
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const ImportListMode mode = ModeOf(data[0]);
    // The image ends where libFuzzer's buffer ends, so AddressSanitizer sees any read past it.
    const unsigned char* image = data + 1;
    const std::size_t imageSize = size - 1;

    ImportList list = {"left over from an earlier call"};
    const bool read = ReadImportDirectory(image, imageSize, list, mode);
    if (!read && !list.empty()) Misbehaved("a failed walk left entries");
    if (mode != 0 && mode != 1 && !list.empty()) Misbehaved("a mode that lists nothing listed");
    CheckEntries(list);
    CheckBlocksAgree(image, imageSize, mode);

    if (mode != 0) {
        // Mode 0 reads a subset of what the other modes read: it must not fail where they pass,
        // and the modes other than 0 and 1 walk exactly what mode 0 walks.
        ImportList modules;
        const bool modulesRead = ReadImportDirectory(image, imageSize, modules, 0);
        if (read && !modulesRead) Misbehaved("mode 0 failed where another mode passed");
        if (mode != 1 && read != modulesRead) Misbehaved("a listless mode disagrees with mode 0");
        if (mode == 1 && read) CheckFunctionsFollowModules(list, modules);
    }
    CheckImageImports(image, imageSize);
    export_walk_checks::CheckImageExports(image, imageSize);
    return 0;
}
