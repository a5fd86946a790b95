// Prints what Windows images (PE32 or PE32+) import, from both import directories, one
// record a line, and each image's import hash:
//   image-imports IMAGE...
// For each IMAGE:
//   file IMAGE
//   layout pe32|pe32+
//   import MODULE FUNCTION HINT IAT            (FUNCTION #ORDINAL by ordinal, HINT then -)
//   delay  MODULE FUNCTION HINT IAT HANDLE rva|va
//   imphash HASH                               (empty when the image imports nothing)
// fields separated by tabs, RVAs in hex; or `failed REASON` instead. Exit status 1 when an
// image could not be read.
#include <zelvora/image_imports.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", unsigned(value));
    return text;
}

void PrintRecord(const char* kind, const ImportRecord& record, bool delay)
{
    std::cout << kind << '\t' << record.module << '\t';
    if (record.byOrdinal) std::cout << '#' << record.ordinal << "\t-";
    else std::cout << record.name << '\t' << record.hint;
    std::cout << '\t' << Hex(record.iatRva);
    if (delay) std::cout << '\t' << Hex(record.moduleHandleRva) << '\t' << (record.rvaBased ? "rva" : "va");
    std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " IMAGE...\n";
        return 2;
    }
    int status = 0;
    for (int index = 1; index < argc; ++index) {
        std::cout << "file\t" << argv[index] << '\n';
        ImageImports image;
        ImportListFailure failure = ImportListFailure::None;
        if (!ReadImageImports(argv[index], image, failure)) {
            std::cout << "failed\t" << DescribeImportListFailure(failure) << '\n';
            status = 1;
            continue;
        }
        std::cout << "layout\t" << (image.layout == ImageLayout::Pe32Plus ? "pe32+" : "pe32") << '\n';
        for (const ImportRecord& record : image.imports) PrintRecord("import", record, false);
        for (const ImportRecord& record : image.delayImports) PrintRecord("delay", record, true);
        std::cout << "imphash\t" << ComputeImportHash(image) << '\n';
    }
    std::cout.flush();
    return std::cout ? status : 1;
}
