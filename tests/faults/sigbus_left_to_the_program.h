// Included once by each fault test program that tests SIGBUS: AddressSanitizer and
// ThreadSanitizer would otherwise install SIGBUS handlers of their own before main, to report
// a crash of theirs. Then the tests of what a program's own SIGBUS action does could not set
// the default, and a process that SIGBUS ends would end by an exit status instead.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "handle_sigbus=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "handle_sigbus=0";
}
#endif
