// A program as small as Go makes them: its imports come from kernel32.dll alone.
package main

import "fmt"

func main() {
	fmt.Println("hello")
}
