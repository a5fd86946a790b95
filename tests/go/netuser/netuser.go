// Name lookup and the current user: the run time loads several system DLLs for them.
package main

import (
	"fmt"
	"net"
	"os/user"
)

func main() {
	addresses, err := net.LookupHost("localhost")
	fmt.Println(addresses, err)
	if current, err := user.Current(); err == nil {
		fmt.Println(current.Username)
	}
}
