/*
 * Entry point: passes its arguments to RunViewer and returns its result.
 */
#include "viewer_window.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand)
{
    return RunViewer(instance, previousInstance, commandLine, showCommand);
}
