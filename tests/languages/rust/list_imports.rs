//! What Windows images import, through the C interface of libzelvora.so.1 from Rust: its
//! foreign function interface and the standard library alone, no crates. The same two
//! outputs as examples/list_imports.c.
//!
//!   list_imports FILE...            as zelvora lists them
//!   list_imports --records FILE...  both directories' records and the import hash, as the
//!                                   C++ example image-imports prints them
//! Built with Debian's rustc: rustc --edition 2021 -L native=LIBDIR list_imports.rs

use std::ffi::CStr;
use std::io::{self, Write};
use std::os::raw::c_char;
use std::os::unix::ffi::OsStrExt;
use std::process::exit;

// <zelvora/zelvora.h>, as much of it as this program calls.
type Failure = i32;
const FAILURE_NONE: Failure = 0;
const MODE_FUNCTIONS: i32 = 1;
const DIRECTORY_IMPORTS: i32 = 0;
const DIRECTORY_DELAY_IMPORTS: i32 = 1;
const LAYOUT_PE32_PLUS: i32 = 1;
const IMPORT_HASH_SIZE: usize = 33;

#[repr(C)]
struct ImportList {
    _opaque: [u8; 0],
}

#[repr(C)]
struct ImageImports {
    _opaque: [u8; 0],
}

#[repr(C)]
struct ImportRecord {
    module: *const c_char,
    module_length: usize,
    name: *const c_char,
    name_length: usize,
    iat_rva: u32,
    module_handle_rva: u32,
    ordinal: u16,
    hint: u16,
    by_ordinal: u8,
    rva_based: u8,
}

#[link(name = "zelvora")]
extern "C" {
    fn zelvora_GetImportList(path: *const c_char, path_length: usize, mode: i32, list: *mut *mut ImportList) -> Failure;
    fn zelvora_ImportListCount(list: *const ImportList) -> usize;
    fn zelvora_ImportListEntry(list: *const ImportList, index: usize, length: *mut usize) -> *const c_char;
    fn zelvora_FreeImportList(list: *mut *mut ImportList);
    fn zelvora_ReadImageImports(path: *const c_char, path_length: usize, image: *mut *mut ImageImports) -> Failure;
    fn zelvora_ImageLayout(image: *const ImageImports) -> i32;
    fn zelvora_ImportRecordCount(image: *const ImageImports, directory: i32) -> usize;
    fn zelvora_GetImportRecord(
        image: *const ImageImports,
        directory: i32,
        index: usize,
        record: *mut ImportRecord,
        record_size: usize,
    ) -> Failure;
    fn zelvora_ComputeImportHash(image: *const ImageImports, hash: *mut c_char, hash_size: usize) -> Failure;
    fn zelvora_FreeImageImports(image: *mut *mut ImageImports);
    fn zelvora_DescribeFailure(failure: Failure) -> *const c_char;
}

fn describe(failure: Failure) -> String {
    // A static text of the library's, never null.
    unsafe { CStr::from_ptr(zelvora_DescribeFailure(failure)) }.to_string_lossy().into_owned()
}

/// The bytes of a text the library owns: `length` of them at `text`.
fn bytes<'a>(text: *const c_char, length: usize) -> &'a [u8] {
    unsafe { std::slice::from_raw_parts(text as *const u8, length) }
}

/// The image's entries, one per imported function; the path goes by its bytes and length.
fn import_list(path: &[u8]) -> Result<Vec<Vec<u8>>, Failure> {
    let mut list: *mut ImportList = std::ptr::null_mut();
    let failure = unsafe { zelvora_GetImportList(path.as_ptr() as *const c_char, path.len(), MODE_FUNCTIONS, &mut list) };
    if failure != FAILURE_NONE {
        return Err(failure);
    }
    let mut entries = Vec::new();
    for index in 0..unsafe { zelvora_ImportListCount(list) } {
        let mut length = 0usize;
        let text = unsafe { zelvora_ImportListEntry(list, index, &mut length) };
        entries.push(bytes(text, length).to_vec());
    }
    unsafe { zelvora_FreeImportList(&mut list) };
    Ok(entries)
}

/// Frees the image's handle however the function that read it returns.
struct Image(*mut ImageImports);

impl Drop for Image {
    fn drop(&mut self) {
        unsafe { zelvora_FreeImageImports(&mut self.0) };
    }
}

fn write_record(out: &mut impl Write, kind: &str, record: &ImportRecord, delay: bool) -> io::Result<()> {
    write!(out, "{}\t", kind)?;
    out.write_all(bytes(record.module, record.module_length))?;
    if record.by_ordinal != 0 {
        write!(out, "\t#{}\t-", record.ordinal)?;
    } else {
        out.write_all(b"\t")?;
        out.write_all(bytes(record.name, record.name_length))?;
        write!(out, "\t{}", record.hint)?;
    }
    write!(out, "\t{:#x}", record.iat_rva)?;
    if delay {
        write!(out, "\t{:#x}\t{}", record.module_handle_rva, if record.rva_based != 0 { "rva" } else { "va" })?;
    }
    out.write_all(b"\n")
}

/// The records of both directories and the import hash; false when the image was not read.
fn write_records(out: &mut impl Write, path: &[u8]) -> io::Result<bool> {
    out.write_all(b"file\t")?;
    out.write_all(path)?;
    out.write_all(b"\n")?;
    let mut image = Image(std::ptr::null_mut());
    let failure = unsafe { zelvora_ReadImageImports(path.as_ptr() as *const c_char, path.len(), &mut image.0) };
    if failure != FAILURE_NONE {
        writeln!(out, "failed\t{}", describe(failure))?;
        return Ok(false);
    }
    let layout = unsafe { zelvora_ImageLayout(image.0) };
    writeln!(out, "layout\t{}", if layout == LAYOUT_PE32_PLUS { "pe32+" } else { "pe32" })?;
    for (directory, kind) in [(DIRECTORY_IMPORTS, "import"), (DIRECTORY_DELAY_IMPORTS, "delay")] {
        for index in 0..unsafe { zelvora_ImportRecordCount(image.0, directory) } {
            let mut record = std::mem::MaybeUninit::<ImportRecord>::uninit();
            let failure = unsafe {
                zelvora_GetImportRecord(image.0, directory, index, record.as_mut_ptr(), std::mem::size_of::<ImportRecord>())
            };
            if failure != FAILURE_NONE {
                return Err(io::Error::new(io::ErrorKind::Other, describe(failure)));
            }
            write_record(out, kind, unsafe { &record.assume_init() }, directory == DIRECTORY_DELAY_IMPORTS)?;
        }
    }
    let mut hash = [0 as c_char; IMPORT_HASH_SIZE];
    let failure = unsafe { zelvora_ComputeImportHash(image.0, hash.as_mut_ptr(), hash.len()) };
    if failure != FAILURE_NONE {
        return Err(io::Error::new(io::ErrorKind::Other, describe(failure)));
    }
    writeln!(out, "imphash\t{}", unsafe { CStr::from_ptr(hash.as_ptr()) }.to_string_lossy())?;
    Ok(true)
}

fn run(records: bool, paths: &[std::ffi::OsString]) -> io::Result<i32> {
    let stdout = io::stdout();
    let mut out = io::BufWriter::new(stdout.lock());
    let mut status = 0;
    for path in paths {
        let path = path.as_bytes();
        if records {
            if !write_records(&mut out, path)? {
                status = 1;
            }
            continue;
        }
        out.write_all(b"Imports for ")?;
        out.write_all(path)?;
        out.write_all(b":\n")?;
        match import_list(path) {
            Ok(entries) => {
                for entry in entries {
                    out.write_all(&entry)?;
                    out.write_all(b"\n")?;
                }
            }
            Err(failure) => {
                out.flush()?;
                eprintln!("{}: {}", String::from_utf8_lossy(path), describe(failure));
            }
        }
    }
    out.flush()?;
    Ok(status)
}

fn main() {
    let mut arguments: Vec<std::ffi::OsString> = std::env::args_os().skip(1).collect();
    let records = arguments.first().map_or(false, |first| first == "--records");
    if records {
        arguments.remove(0);
    }
    if arguments.is_empty() {
        eprintln!("usage: list_imports [--records] FILE...");
        exit(1);
    }
    match run(records, &arguments) {
        Ok(status) => exit(status),
        Err(error) => {
            eprintln!("list_imports: {}", error);
            exit(2);
        }
    }
}
