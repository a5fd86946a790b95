// A program linked with the reader's static library as any user's is: the libraries it
// needs at run time are what libzelvora-dev must depend on (dpkg-shlibdeps reads them). It
// calls both interfaces, the import hash (libcrypto) included.
#include <zelvora/image_imports.h>
#include <zelvora/import_list.h>

int main(int argc, char** argv)
{
    ImportList list;
    ImageImports image;
    ImportListFailure failure = ImportListFailure::None;
    return argc == 2 && GetImportList(argv[1], list, 0) && ReadImageImports(argv[1], image, failure) &&
                   !ComputeImportHash(image).empty()
               ? 0
               : 1;
}
