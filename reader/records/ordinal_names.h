// The names that the import hash gives to imports by ordinal from the few DLLs whose ordinals
// it names (ws2_32.dll, wsock32.dll, oleaut32.dll); the tables are generated data
// (ordinal_names.cpp, from scripts/make-ordinal-names.py).
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvora::detail {

// The name of `ordinal` of the module named `lowercaseModule` (e.g. "ws2_32.dll"), or null
// when the tables do not name it.
const char* OrdinalName(std::string_view lowercaseModule, std::uint16_t ordinal);

}  // namespace zelvora::detail
