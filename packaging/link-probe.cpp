// A program linked with the reader's static library as any user's is: the libraries it
// needs at run time are what libzelvora-dev must depend on (dpkg-shlibdeps reads them).
#include <zelvora/import_list.h>

int main(int argc, char** argv)
{
    ImportList list;
    return argc == 2 && GetImportList(argv[1], list, 0) ? 0 : 1;
}
