#include "import_tree.h"

#include <cstddef>
#include <new>
#include <vector>

#include "split_by_separator.h"
#include "viewer_window.h"

namespace {

HTREEITEM InsertTreeItem(HWND window, HTREEITEM parent, const std::string& text)
{
    TVINSERTSTRUCTA insert = {};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<char*>(text.c_str());  // the control copies it
    insert.item.cchTextMax = static_cast<int>(text.size());
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(window, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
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

void RefreshImportTree(HWND window)
{
    SendMessageA(window, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    ImportList list;
    for (const std::string& path : DroppedFiles) {
        bool read = false;
        try {
            read = GetImportList(path, list, 1);
        } catch (const std::bad_alloc&) {
            // An exception must not unwind through the window procedure: the file is shown
            // as unreadable, and the other files are still listed.
            ImportList().swap(list);
        }
        if (read) {
            const HTREEITEM file = InsertTreeItem(window, TVI_ROOT, path);
            InsertImportBranch(window, file, list, 0, "", ImportSeparator, 0);
        } else {
            InsertTreeItem(window, TVI_ROOT, "Could not read " + path);
        }
    }
}
