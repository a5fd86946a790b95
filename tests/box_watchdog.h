// A watchdog for the Windows test programs that show the viewer's window or start the viewer:
// a dialog box (the error box, or any other) of the test's process or of a process it started
// that no test waits for fails the running test at once, with its caption and text, and is
// dismissed, so that the program goes on and ends instead of waiting for a click that
// nobody gives. Linking box_watchdog.cpp (an object library) starts it with the tests.
#pragma once

#include <atomic>

// The caption of the box that a test waits for, reads and dismisses itself; the watchdog
// leaves a box with this caption alone. Null while no test waits for one.
inline std::atomic<const char*> ExpectedBoxCaption{nullptr};
