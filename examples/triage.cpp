// Sorts files into those that list as 32-bit Windows images and those that do not, with the
// reason: one line per file given, in the order given.
//   triage FILE...
// prints "FILE: read, N imports" or "FILE: not read, REASON".
#include <zelvora/import_list.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " FILE...\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        ImportList imports;
        ImportListFailure failure = ImportListFailure::None;
        if (GetImportList(argv[i], imports, 1, failure))
            std::cout << argv[i] << ": read, " << imports.size() << " imports\n";
        else
            std::cout << argv[i] << ": not read, " << DescribeImportListFailure(failure) << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
