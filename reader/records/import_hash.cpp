// The import hash as pefile's get_imphash() computes it: the rules below are pefile's choices
// of which names reach the hash and how (YARA's pe.imphash() differs on some images: see
// image_imports.h).
#include "image_imports.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <string_view>

#include "digest.h"
#include "ordinal_names.h"

using namespace zelvora::detail;

namespace {

// pefile reads module and function names to at most this many bytes, and at most this many
// thunks of a file's import tables (it stops once its count passes it).
constexpr std::size_t NameLimit = 512;
constexpr std::uint64_t ThunkLimit = 8192;

// The records that pefile reads before its count of thunks passes ThunkLimit: for each
// descriptor (a run of records whose thunks and slots follow each other), its lookup table's
// entries and terminator, then its address table's when it has a lookup table. Returns how
// many of image.imports' records come before that point.
std::size_t RecordsBeforeThunkLimit(const ImageImports& image)
{
    const std::uint32_t width = image.layout == ImageLayout::Pe32Plus ? 8 : 4;
    const std::vector<ImportRecord>& records = image.imports;
    std::uint64_t count = 0;
    for (std::size_t first = 0; first < records.size();) {
        std::size_t end = first + 1;
        while (end < records.size() && records[end].module == records[first].module &&
               records[end].thunkRva == records[end - 1].thunkRva + width &&
               records[end].iatRva == records[end - 1].iatRva + width)
            ++end;
        const std::uint64_t thunks = end - first;
        const int tables = records[first].thunkRva != records[first].iatRva ? 2 : 1;
        // Each entry read, the terminator too, counts once; none is read past the limit.
        for (std::uint64_t entry = 0; entry <= thunks; ++entry) {
            if (count > ThunkLimit) return first + std::size_t(entry);
            ++count;
        }
        if (tables == 2) count += thunks + 1;
        first = end;
    }
    return records.size();
}

bool InSet(unsigned char byte, const char* extra)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           (byte != 0 && std::strchr(extra, byte) != nullptr);
}

bool OnlyOf(std::string_view text, const char* extra)
{
    for (const char c : text)
        if (!InSet(static_cast<unsigned char>(c), extra)) return false;
    return true;
}

// The bytes that a DOS file name may hold, and path separators; that a mangled function name may.
constexpr const char* ModuleNameBytes = "!#$%&'()-@^_`{}~+,.;=[]\\/";
constexpr const char* FunctionNameBytes = "._?@$()<>";

void AppendLower(std::string& out, std::string_view text)
{
    for (const char c : text) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
}

std::string Lower(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendLower(out, text);
    return out;
}

// The module as the hash names it: lowercased, without a dll, ocx or sys extension; a name
// of bytes no file name holds is "*invalid*", as pefile names it.
std::string HashModule(std::string_view module, std::string& lowerModule)
{
    lowerModule = OnlyOf(module, ModuleNameBytes) ? Lower(module) : std::string("*invalid*");
    const std::size_t dot = lowerModule.rfind('.');
    if (dot != std::string::npos) {
        const std::string_view extension = std::string_view(lowerModule).substr(dot + 1);
        if (extension == "dll" || extension == "ocx" || extension == "sys") return lowerModule.substr(0, dot);
    }
    return lowerModule;
}

}  // namespace

std::string ComputeImportHash(const ImageImports& image)
{
    std::string text;
    bool any = false;
    const std::string* lastModule = nullptr;  // records of one module come in runs
    std::string module;
    std::string lowerModule;
    const std::size_t counted = RecordsBeforeThunkLimit(image);
    for (std::size_t index = 0; index < counted; ++index) {
        const ImportRecord& record = image.imports[index];
        const std::string_view moduleName = std::string_view(record.module).substr(0, NameLimit);
        if (moduleName.empty()) continue;  // pefile keeps no descriptor without a name
        if (lastModule == nullptr || *lastModule != record.module) {
            module = HashModule(moduleName, lowerModule);
            lastModule = &record.module;
        }
        std::string_view function;
        std::string ordinalName;
        if (record.byOrdinal) {
            if (record.ordinal == 0) continue;  // pefile drops ordinal 0
            const char* named = OrdinalName(lowerModule, record.ordinal);
            ordinalName = named != nullptr ? std::string(named) : "ord" + std::to_string(record.ordinal);
            function = ordinalName;
        } else {
            function = std::string_view(record.name).substr(0, NameLimit);
            if (function.empty() || !OnlyOf(function, FunctionNameBytes)) continue;
        }
        if (any) text.push_back(',');
        any = true;
        text.append(module).push_back('.');
        AppendLower(text, function);
    }
    return any ? Md5Hex(text) : std::string();
}
