#include "import_tree.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "split_by_separator.h"
#include "viewer_window.h"

namespace {

// `text` ends with a zero byte after its `length` characters.
HTREEITEM InsertTreeItem(HWND window, HTREEITEM parent, const char* text, std::size_t length)
{
    TVINSERTSTRUCTA insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<char*>(text);  // the control copies it
    insert.item.cchTextMax = static_cast<int>(length);
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(window, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

HTREEITEM InsertTreeItem(HWND window, HTREEITEM parent, const std::string& text)
{
    return InsertTreeItem(window, parent, text.c_str(), text.size());
}

// One level of the walk: what one call of a recursive version would keep in its frame.
struct Level {
    HTREEITEM parent;
    HTREEITEM current;         // the item that this level inserted last, or `parent`
    std::string remembered;    // its text; the prefix of the level below
    std::size_t start;
    std::size_t index;
    int depth;
};

// Whether the entry cut into `pieces` belongs below the innermost level's parent: every
// piece above that level must equal the text of the item it would hang under. Comparing only
// the piece directly above would file an entry such as 'X: b: d' after 'A: b: c' under A,
// and X would never be shown. The suspended levels hold those texts; above the first level
// only `prefix` is known.
bool ContinuesUnder(const std::vector<Level>& levels, const std::vector<std::string>& pieces,
                    const std::string& prefix)
{
    const Level& first = levels.front();
    if (first.depth > 0 && pieces[static_cast<std::size_t>(first.depth) - 1] != prefix)
        return false;
    for (std::size_t q = 0; q + 1 < levels.size(); ++q)
        if (pieces[static_cast<std::size_t>(levels[q].depth)] != levels[q].remembered) return false;
    return true;
}

}  // namespace

// The levels are kept in a list of their own instead of on the call stack, and each entry is
// cut once: every level examines entries in the same rising order, so the pieces of the entry
// at hand serve all of them. The number of levels is bounded by MaxImportTreeLevels.
int InsertImportBranch(HWND window, HTREEITEM parent, const ImportList& list, int start,
                       std::string prefix, const std::string& separator, int depth)
{
    if (start < 0 || depth < 0) return 0;
    std::vector<Level> levels;
    levels.reserve(MaxImportTreeLevels + 2);
    levels.push_back({parent, parent, std::string(), static_cast<std::size_t>(start),
                      static_cast<std::size_t>(start), depth});

    std::vector<std::string> pieces;
    std::size_t cutIndex = list.size();  // the entry that `pieces` holds; none yet
    for (;;) {
        Level& level = levels.back();
        bool stop = level.index >= list.size();
        if (!stop) {
            if (cutIndex != level.index) {
                SplitBySeparatorAtMost(list[level.index], separator, MaxImportTreeLevels, pieces);
                cutIndex = level.index;
            }
            stop = pieces.size() <= static_cast<std::size_t>(level.depth) ||
                   !ContinuesUnder(levels, pieces, prefix);
        }
        if (stop) {
            const std::size_t taken = level.index - level.start;
            levels.pop_back();
            if (levels.empty()) return static_cast<int>(taken);
            levels.back().index += taken > 0 ? taken : 1;
            continue;
        }
        const std::string& piece = pieces[static_cast<std::size_t>(level.depth)];
        if (piece != level.remembered) {
            level.remembered = piece;
            level.current = InsertTreeItem(window, level.parent, level.remembered);
        }
        const Level below = {level.current, level.current, std::string(), level.index,
                             level.index, level.depth + 1};
        levels.push_back(below);  // `level` is not used after this
    }
}

void InsertUnreadableFileItem(HWND window, const char* path, std::size_t length)
{
    static const char Prefix[] = "Could not read ";
    const std::size_t prefixLength = sizeof Prefix - 1;
    if (length >= MAX_PATH) {
        // A longer path (only from a caller that filled DroppedFiles itself) needs the heap; if
        // that fails too, the item shows as much of the path as the stack text below holds.
        try {
            InsertTreeItem(window, TVI_ROOT, Prefix + std::string(path, length));
            return;
        } catch (const std::bad_alloc&) {
            length = MAX_PATH - 1;
        }
    }
    // Every path of a drop fits (OnDropFiles keeps at most MAX_PATH - 1 characters): the
    // text is built on the stack, so it can be shown when the heap has nothing left.
    char text[sizeof Prefix - 1 + MAX_PATH];
    std::memcpy(text, Prefix, prefixLength);
    std::memcpy(text + prefixLength, path, length);
    text[prefixLength + length] = '\0';
    InsertTreeItem(window, TVI_ROOT, text, prefixLength + length);
}

void InsertFileItem(HWND window, const std::string& path, ImportList& list)
{
    bool read = false;
    try {
        read = GetImportList(path, list, 1);
    } catch (const std::bad_alloc&) {
        // An exception must not unwind through the window procedure: the file is shown
        // as unreadable, and the other files are still listed.
        ImportList().swap(list);
    }
    if (!read) {
        InsertUnreadableFileItem(window, path.c_str(), path.size());
        return;
    }
    const HTREEITEM file = InsertTreeItem(window, TVI_ROOT, path);
    try {
        InsertImportBranch(window, file, list, 0, std::string(), ImportSeparator, 0);
    } catch (const std::bad_alloc&) {
        // Never a half-built branch: the file's item goes with what was inserted below it,
        // and the file shows as unreadable, as one that the reader rejects. The list is
        // released first, to leave the rest of the drop what memory it held.
        ImportList().swap(list);
        if (file != nullptr)  // a null item would name the whole tree
            SendMessageA(window, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(file));
        InsertUnreadableFileItem(window, path.c_str(), path.size());
    }
}

void RefreshImportTree(HWND window)
{
    SendMessageA(window, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    ImportList list;
    for (const std::string& path : DroppedFiles) InsertFileItem(window, path, list);
}
