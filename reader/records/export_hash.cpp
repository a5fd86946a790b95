// The export hash as pefile computes it: its walk of the name table, with its limits.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export_hash_sha256.h"
#include "image_exports.h"

using namespace zelvora::detail;

namespace {

constexpr std::size_t NameLimit = 512;           // pefile's MAX_SYMBOL_NAME_LENGTH
constexpr std::size_t RepeatsLimit = 10;         // of one name at one RVA
constexpr std::size_t DistinctLimit = 0x2000;    // pefile's MAX_SYMBOL_EXPORT_COUNT

// pefile's function name check with its relaxed characters: ASCII letters, digits and the
// printable punctuation but ';' and '='.
bool PefileAcceptsName(std::string_view name)
{
    static constexpr std::string_view punctuation = "!\"#$%&'()*+,-./:<>?[\\]^_`{|}~@";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

struct NameEntry {
    const ExportName* name;
    const ExportRecord* record;  // null: the name names no export
};

}  // namespace

std::string ComputeExportHash(const ImageExports& exports)
{
    // Every name, in name table order, as pefile walks them.
    std::vector<NameEntry> entries;
    for (const ExportRecord& record : exports.exports)
        for (const ExportName& name : record.names) entries.push_back({&name, &record});
    for (const ExportName& name : exports.unboundNames) entries.push_back({&name, nullptr});
    std::sort(entries.begin(), entries.end(),
              [](const NameEntry& a, const NameEntry& b) { return a.name->position < b.name->position; });

    std::string joined;
    std::map<std::pair<std::string_view, std::uint32_t>, std::size_t> seen;
    bool any = false;
    for (const NameEntry& entry : entries) {
        if (entry.record == nullptr) {
            // A slot index outside the address table: pefile takes the directory as corrupt.
            if (entry.name->slot >= exports.functionCount) return "";
            continue;  // an empty slot
        }
        const std::string_view name = std::string_view(entry.name->text).substr(0, NameLimit);
        if (!PefileAcceptsName(name)) break;
        std::size_t& repeats = seen[{name, entry.record->rva}];
        if (++repeats > RepeatsLimit || seen.size() > DistinctLimit) break;
        if (any) joined += ',';
        any = true;
        for (const char c : name) joined += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return any ? Sha256Hex(joined) : std::string();
}
