// A program whose global is filled by GetImportList before main, built against the installed
// library with the library after this object on the link line: the entries, and
// ImportSeparator as the global's constructor reads it, must be what main gets.
//   ZELVORA_IMAGE=IMAGE static-init   (status 0 and "same" when they agree)
#include <zelvora/import_list.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

struct Listing {
    std::string separator;
    bool read = false;
    ImportListFailure failure = ImportListFailure::NotOpened;
    ImportList entries;
};

Listing List()
{
    Listing listing;
    listing.separator = ImportSeparator;
    const char* image = std::getenv("ZELVORA_IMAGE");
    listing.read = GetImportList(image != nullptr ? image : "", listing.entries, 1, listing.failure);
    return listing;
}

const Listing BeforeMain = List();

}  // namespace

int main()
{
    const Listing inMain = List();
    if (!inMain.read || inMain.entries.empty()) {
        std::cerr << "ZELVORA_IMAGE does not list: " << DescribeImportListFailure(inMain.failure) << '\n';
        return 2;
    }
    if (BeforeMain.separator != ": " || BeforeMain.read != inMain.read || BeforeMain.failure != inMain.failure ||
        BeforeMain.entries != inMain.entries) {
        std::cout << "differ: separator \"" << BeforeMain.separator << "\", first entry \""
                  << (BeforeMain.entries.empty() ? "" : BeforeMain.entries.front()) << "\"\n";
        return 1;
    }
    std::cout << "same\n";
    return 0;
}
