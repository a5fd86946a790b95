// Calls into user32 and advapi32 through C, linked by Go's own linker (-linkmode=internal):
// the image then imports from four DLLs, laid out as Go lays them out.
package main

/*
#cgo LDFLAGS: -luser32 -ladvapi32
#include <windows.h>

static int beep(void)
{
	char name[64];
	DWORD size = sizeof name;
	GetUserNameA(name, &size);
	return MessageBeep(0);
}
*/
import "C"

func main() {
	C.beep()
}
