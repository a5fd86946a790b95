// Prints the DLLs that a 32-bit Windows image (an .exe or a .dll) needs: one per line, each
// once, in the order in which the image names them.
//   needed-dlls IMAGE
#include <zelvora/import_list.h>

#include <iostream>
#include <set>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " IMAGE\n";
        return 2;
    }
    // Mode 0: the module name of each import descriptor; a module may be named twice.
    ImportList modules;
    if (!GetImportList(argv[1], modules, 0)) {
        std::cerr << argv[1] << ": not a PE32 image that can be read\n";
        return 1;
    }
    std::set<std::string> printed;
    for (const std::string& module : modules)
        if (printed.insert(module).second) std::cout << module << '\n';
    std::cout.flush();
    return std::cout ? 0 : 1;
}
