// Prints what the reader finds in each image's export directory, one tab-separated line per
// fact, for the comparison with pefile and llvm-readobj (compare_image_exports.py):
//   image      PATH LAYOUT MACHINE MACHINE-NAME DLL
//   directory  DLL-NAME BASE FUNCTIONS NAMES           (only with a directory)
//   exphash    HASH                                    ("" printed as "-")
//   export     ORDINAL RVA NAME FORWARDER MODULE PART  (one line per name; an unnamed export
//                                                      has NAME "", a non-forwarder FORWARDER
//                                                      "", PART "#N" by ordinal)
//   unbound    POSITION SLOT NAME
// or `failure PATH REASON` for an image that cannot be read (exit status 1 at the end).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "image_exports.h"

namespace {

void PrintRecords(const ImageExports& e)
{
    for (const ExportRecord& r : e.exports) {
        const std::string part = r.forwarderByOrdinal ? "#" + std::to_string(r.forwarderOrdinal) : r.forwarderName;
        const auto line = [&](const std::string& name) {
            std::printf("export\t%" PRIu64 "\t0x%" PRIx32 "\t%s\t%s\t%s\t%s\n", r.ordinal, r.rva, name.c_str(),
                        r.forwarder.c_str(), r.forwarderModule.c_str(), r.forwarded ? part.c_str() : "");
        };
        if (r.names.empty()) line("");
        for (const ExportName& name : r.names) line(name.text);
    }
    for (const ExportName& name : e.unboundNames)
        std::printf("unbound\t%" PRIu32 "\t%" PRIu32 "\t%s\n", name.position, name.slot, name.text.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    int status = 0;
    for (int index = 1; index < argc; ++index) {
        ImageExports e;
        ImportListFailure failure = ImportListFailure::None;
        if (!ReadImageExports(argv[index], e, failure)) {
            std::printf("failure\t%s\t%s\n", argv[index], DescribeImportListFailure(failure));
            status = 1;
            continue;
        }
        std::printf("image\t%s\t%s\t0x%04x\t%s\t%d\n", argv[index],
                    e.layout == ImageLayout::Pe32Plus ? "pe32+" : "pe32", unsigned(e.machine),
                    ImageMachineName(e.machine), e.isDll ? 1 : 0);
        if (e.hasDirectory)
            std::printf("directory\t%s\t%" PRIu32 "\t%" PRIu32 "\t%" PRIu32 "\n", e.dllName.c_str(), e.ordinalBase,
                        e.functionCount, e.nameCount);
#ifndef ZELVORA_NO_IMPORT_HASH
        const std::string hash = ComputeExportHash(e);
        std::printf("exphash\t%s\n", hash.empty() ? "-" : hash.c_str());
#endif
        PrintRecords(e);
    }
    return status;
}
