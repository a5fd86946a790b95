// Import list reader: lists what a PE32 image file imports, one text per import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The caller's ordered list of import entries, in the file's order.
using ImportList = std::vector<std::string>;

// 0: module names only; 1: one entry per imported function; any other value: nothing.
using ImportListMode = std::int32_t;

// ": " -- joins module name and function text in an entry; the viewer cuts entries at it.
extern const std::string ImportSeparator;

// Empties `list`, then fills it from the image at `path`. True when the file was mapped,
// carries both signatures, its import directory lies in a section and the descriptor table
// was walked to its end; false otherwise, and the list is then empty. Running out of memory
// passes through as std::bad_alloc after the file has been released (the list is emptied).
bool GetImportList(const std::string& path, ImportList& list, ImportListMode mode);
