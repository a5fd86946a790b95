#include "console_lister.h"

#ifdef _WIN32
// mingw-w64 start-up: expand wildcard arguments before main, as the shell does elsewhere.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv)
{
    return RunConsoleLister(argc, argv);
}
