// Main routine of the test programs to which CTest hands one path: the program under test,
// or a directory of inputs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "test_support.h"

const std::string& PathArgument()
{
    static std::string path;
    return path;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    const_cast<std::string&>(PathArgument()) = NativePath(argv[1]);
#ifndef _WIN32
    // An ignored SIGPIPE is inherited by every child; programs under test meet the default.
    std::signal(SIGPIPE, SIG_DFL);
#endif
    return RUN_ALL_TESTS();
}
