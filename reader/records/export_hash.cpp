// The export hash as pefile computes it: its walk of the name table, with its limits. One pass
// over the names in name table order into one buffer; no allocation per name.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.h"
#include "image_exports.h"

using namespace zelvora::detail;

namespace {

constexpr std::size_t NameLimit = 512;           // pefile's MAX_SYMBOL_NAME_LENGTH
constexpr std::size_t RepeatsLimit = 10;         // of one name at one RVA
constexpr std::size_t DistinctLimit = 0x2000;    // pefile's MAX_SYMBOL_EXPORT_COUNT

// For each byte, what the joined text holds for it: the byte lowercased (ASCII) when pefile's
// function name check with its relaxed characters takes it (ASCII letters, digits and the
// printable punctuation but ';' and '='), else 0.
constexpr std::array<char, 256> MakeJoinedBytes()
{
    std::array<char, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[std::size_t(c)] = char(c);
    for (int c = 'A'; c <= 'Z'; ++c) table[std::size_t(c)] = char(c - 'A' + 'a');
    for (int c = '0'; c <= '9'; ++c) table[std::size_t(c)] = char(c);
    for (const char c : std::string_view("!\"#$%&'()*+,-./:<>?[\\]^_`{|}~@"))
        table[static_cast<unsigned char>(c)] = c;
    return table;
}
constexpr std::array<char, 256> JoinedBytes = MakeJoinedBytes();

// A name as pefile walks it: the record it names (null: it names no export).
struct NameEntry {
    const ExportName* name = nullptr;
    const ExportRecord* record = nullptr;
};

// Every name in name table order: placed by position when the positions are those of one
// walk (each of 0..count-1 once, which ReadImageExports gives), else sorted by them.
std::vector<NameEntry> NamesInTableOrder(const ImageExports& exports)
{
    std::size_t count = exports.unboundNames.size();
    for (const ExportRecord& record : exports.exports) count += record.names.size();
    std::vector<NameEntry> entries(count);
    bool placed = true;
    const auto place = [&](const ExportName& name, const ExportRecord* record) {
        if (name.position < count && entries[name.position].name == nullptr)
            entries[name.position] = {&name, record};
        else
            placed = false;
    };
    for (const ExportRecord& record : exports.exports)
        for (const ExportName& name : record.names) place(name, &record);
    for (const ExportName& name : exports.unboundNames) place(name, nullptr);
    if (placed) return entries;
    // Equal positions keep the order of collection (records, then unbound names), as a
    // stable sort would, without the temporary buffer that a stable sort allocates.
    std::vector<std::pair<NameEntry, std::size_t>> sorted;
    sorted.reserve(count);
    for (const ExportRecord& record : exports.exports)
        for (const ExportName& name : record.names) sorted.push_back({{&name, &record}, sorted.size()});
    for (const ExportName& name : exports.unboundNames) sorted.push_back({{&name, nullptr}, sorted.size()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first.name->position != b.first.name->position ? a.first.name->position < b.first.name->position
                                                                : a.second < b.second;
    });
    for (std::size_t index = 0; index < count; ++index) entries[index] = sorted[index].first;
    return entries;
}

// How often each (name as cut, RVA) pair was taken: open addressing over a power of two of
// slots, at most half of them used, since no more than DistinctLimit + 1 pairs are ever put in.
class PairCounts {
public:
    explicit PairCounts(std::size_t names)
    {
        std::size_t slots = 16;
        while (slots < 2 * std::min(names, DistinctLimit + 1)) slots *= 2;
        slots_.resize(slots);
    }

    // The count of the pair after this one more; `hash` is the name's.
    std::size_t Add(std::string_view name, std::uint32_t rva, std::uint64_t hash)
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t index = std::size_t(hash) & mask;; index = (index + 1) & mask) {
            Slot& slot = slots_[index];
            if (slot.count == 0) {
                slot = {hash, name.data(), name.size(), rva, 1};
                ++distinct_;
                return 1;
            }
            if (slot.hash == hash && slot.rva == rva && slot.length == name.size() &&
                std::memcmp(slot.text, name.data(), name.size()) == 0)
                return ++slot.count;
        }
    }

    std::size_t Distinct() const { return distinct_; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        const char* text = nullptr;
        std::size_t length = 0;
        std::uint32_t rva = 0;
        std::size_t count = 0;  // 0: the slot is free
    };
    std::vector<Slot> slots_;
    std::size_t distinct_ = 0;
};

}  // namespace

std::string ComputeExportHash(const ImageExports& exports)
{
    const std::vector<NameEntry> entries = NamesInTableOrder(exports);
    std::size_t room = 0;
    for (const NameEntry& entry : entries) room += std::min(entry.name->text.size(), NameLimit) + 1;
    std::string joined(room, '\0');
    std::size_t used = 0;  // of `joined`
    PairCounts counts(entries.size());
    bool any = false;
    for (const NameEntry& entry : entries) {
        if (entry.record == nullptr) {
            // A slot index outside the address table: pefile takes the directory as corrupt.
            if (entry.name->slot >= exports.functionCount) return "";
            continue;  // an empty slot
        }
        const std::string_view name = std::string_view(entry.name->text).substr(0, NameLimit);
        // The name goes in lowercased after its comma while it is checked; a name that fails
        // the check is taken out again.
        std::size_t at = used;
        if (any) joined[at++] = ',';
        bool accepted = true;
        for (const char c : name) {
            const char joinedByte = JoinedBytes[static_cast<unsigned char>(c)];
            if (joinedByte == 0) {
                accepted = false;
                break;
            }
            joined[at++] = joinedByte;
        }
        if (!accepted) break;
        const std::size_t repeats = counts.Add(name, entry.record->rva, std::hash<std::string_view>{}(name));
        if (repeats > RepeatsLimit || counts.Distinct() > DistinctLimit) break;
        used = at;
        any = true;
    }
    joined.resize(used);
    return any ? Sha256Hex(joined) : std::string();
}
