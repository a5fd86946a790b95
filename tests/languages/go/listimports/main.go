// What Windows images import, through the C interface of libzelvora.so.1 from Go (cgo, no
// shim of C or C++ between): the same two outputs as examples/list_imports.c.
//
//	listimports FILE...            as zelvora lists them
//	listimports --records FILE...  both directories' records and the import hash, as the
//	                               C++ example image-imports prints them
package main

/*
#cgo pkg-config: zelvora-c
#include <stdlib.h>
#include <zelvora/zelvora.h>
*/
import "C"

import (
	"bufio"
	"fmt"
	"os"
	"unsafe"
)

// failure is a reason of the library, which words it.
type failure C.zelvora_Failure

func (f failure) Error() string { return C.GoString(C.zelvora_DescribeFailure(C.zelvora_Failure(f))) }

// pathArgument gives a path to the library by its bytes and length: no NUL needed. The
// bytes are Go memory holding no Go pointer, which cgo lets C read during the call.
func pathArgument(path string) (*C.char, C.size_t, []byte) {
	bytes := []byte(path)
	if len(bytes) == 0 {
		return nil, 0, bytes
	}
	return (*C.char)(unsafe.Pointer(&bytes[0])), C.size_t(len(bytes)), bytes
}

// importList returns the entries of the image at path, one per imported function.
func importList(path string) ([]string, error) {
	text, length, keep := pathArgument(path)
	var list *C.zelvora_ImportList
	reason := C.zelvora_GetImportList(text, length, C.ZELVORA_MODE_FUNCTIONS, &list)
	_ = keep
	if reason != C.ZELVORA_FAILURE_NONE {
		return nil, failure(reason)
	}
	defer C.zelvora_FreeImportList(&list)
	count := int(C.zelvora_ImportListCount(list))
	entries := make([]string, 0, count)
	for index := 0; index < count; index++ {
		var size C.size_t
		entry := C.zelvora_ImportListEntry(list, C.size_t(index), &size)
		entries = append(entries, C.GoStringN(entry, C.int(size)))
	}
	return entries, nil
}

// record is one imported function, as the library fills zelvora_ImportRecord.
type record struct {
	module, name            string
	iatRva, moduleHandleRva uint32
	ordinal, hint           uint16
	byOrdinal, rvaBased     bool
}

type imageImports struct {
	pe32Plus            bool
	imports, delayLoads []record
	hash                string
}

func readImage(path string) (*imageImports, error) {
	text, length, keep := pathArgument(path)
	var image *C.zelvora_ImageImports
	reason := C.zelvora_ReadImageImports(text, length, &image)
	_ = keep
	if reason != C.ZELVORA_FAILURE_NONE {
		return nil, failure(reason)
	}
	defer C.zelvora_FreeImageImports(&image)
	result := &imageImports{pe32Plus: C.zelvora_ImageLayout(image) == C.ZELVORA_LAYOUT_PE32_PLUS}
	for _, directory := range []C.int32_t{C.ZELVORA_DIRECTORY_IMPORTS, C.ZELVORA_DIRECTORY_DELAY_IMPORTS} {
		count := int(C.zelvora_ImportRecordCount(image, directory))
		for index := 0; index < count; index++ {
			var r C.zelvora_ImportRecord
			if reason := C.zelvora_GetImportRecord(image, directory, C.size_t(index), &r, C.size_t(unsafe.Sizeof(r))); reason != C.ZELVORA_FAILURE_NONE {
				return nil, failure(reason)
			}
			converted := record{
				module: C.GoStringN(r.module, C.int(r.moduleLength)), name: C.GoStringN(r.name, C.int(r.nameLength)),
				iatRva: uint32(r.iatRva), moduleHandleRva: uint32(r.moduleHandleRva),
				ordinal: uint16(r.ordinal), hint: uint16(r.hint), byOrdinal: r.byOrdinal != 0, rvaBased: r.rvaBased != 0,
			}
			if directory == C.ZELVORA_DIRECTORY_IMPORTS {
				result.imports = append(result.imports, converted)
			} else {
				result.delayLoads = append(result.delayLoads, converted)
			}
		}
	}
	var hash [C.ZELVORA_IMPORT_HASH_SIZE]C.char
	if reason := C.zelvora_ComputeImportHash(image, &hash[0], C.size_t(len(hash))); reason != C.ZELVORA_FAILURE_NONE {
		return nil, failure(reason)
	}
	result.hash = C.GoString(&hash[0])
	return result, nil
}

func printRecord(out *bufio.Writer, kind string, r record, delay bool) {
	fmt.Fprintf(out, "%s\t%s\t", kind, r.module)
	if r.byOrdinal {
		fmt.Fprintf(out, "#%d\t-", r.ordinal)
	} else {
		fmt.Fprintf(out, "%s\t%d", r.name, r.hint)
	}
	fmt.Fprintf(out, "\t0x%x", r.iatRva)
	if delay {
		form := "va"
		if r.rvaBased {
			form = "rva"
		}
		fmt.Fprintf(out, "\t0x%x\t%s", r.moduleHandleRva, form)
	}
	out.WriteString("\n")
}

func main() {
	arguments := os.Args[1:]
	records := len(arguments) > 0 && arguments[0] == "--records"
	if records {
		arguments = arguments[1:]
	}
	if len(arguments) == 0 {
		fmt.Fprintf(os.Stderr, "usage: %s [--records] FILE...\n", os.Args[0])
		os.Exit(1)
	}
	out := bufio.NewWriter(os.Stdout)
	status := 0
	for _, path := range arguments {
		if !records {
			fmt.Fprintf(out, "Imports for %s:\n", path)
			entries, err := importList(path)
			if err != nil {
				out.Flush()
				fmt.Fprintf(os.Stderr, "%s: %v\n", path, err)
				continue
			}
			for _, entry := range entries {
				out.WriteString(entry + "\n")
			}
			continue
		}
		fmt.Fprintf(out, "file\t%s\n", path)
		image, err := readImage(path)
		if err != nil {
			fmt.Fprintf(out, "failed\t%v\n", err)
			status = 1
			continue
		}
		layout := "pe32"
		if image.pe32Plus {
			layout = "pe32+"
		}
		fmt.Fprintf(out, "layout\t%s\n", layout)
		for _, r := range image.imports {
			printRecord(out, "import", r, false)
		}
		for _, r := range image.delayLoads {
			printRecord(out, "delay", r, true)
		}
		fmt.Fprintf(out, "imphash\t%s\n", image.hash)
	}
	if err := out.Flush(); err != nil {
		os.Exit(2)
	}
	os.Exit(status)
}
