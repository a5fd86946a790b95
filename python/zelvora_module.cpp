// zelvora._zelvora: the reader's calls for Python. zelvora/__init__.py turns a failure's
// number into its exception; here, each call takes what it needs from its Python objects,
// lets go of the interpreter for the walk (and the import hash), and builds the list of texts
// or of records afterwards.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <zelvora/image_exports.h>
#include <zelvora/image_imports.h>
#include <zelvora/import_list.h>

namespace py = pybind11;

namespace {

// How many texts are made between two looks at the interpreter's signals: a few hundred
// microseconds of work, so that Ctrl+C stops a list of millions of entries at once, while the
// look (a read of a flag) costs nothing that shows.
constexpr std::size_t textsBetweenSignalChecks = 16384;

// A file's texts are bytes; each becomes one character of the same number (Latin-1), so that
// entry.encode("latin-1") gives the bytes back. ASCII texts come back as they are. A signal
// whose Python handler raises (SIGINT's KeyboardInterrupt) ends the building: the exception
// passes on, and the list made so far is freed with everything in it.
py::list ListOfTexts(const ImportList& entries)
{
    py::list texts(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        PyObject* text = PyUnicode_DecodeLatin1(entries[index].data(), Py_ssize_t(entries[index].size()), nullptr);
        if (text == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(texts.ptr(), Py_ssize_t(index), text);  // the list takes the reference
        if ((index + 1) % textsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return texts;
}

// The list, or for zelvora/__init__.py to raise: the failure's number and the errno of a
// failed open (0 for every other failure).
py::object Result(bool listed, const ImportList& entries, ImportListFailure failure, int openError = 0)
{
    if (!listed) return py::make_tuple(static_cast<int>(failure), openError);
    return ListOfTexts(entries);
}

// A path as open() takes it: str, bytes or os.PathLike, encoded as os.fsencode encodes it;
// a NUL inside gives ValueError.
std::string FileSystemPath(py::handle path)
{
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
    const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), std::size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// This module and the C++ run time it loads keep their thread-local data (the reader's
// block buffer, the run time's record of exceptions in flight) where the C library puts the
// thread-local data of a module loaded at run time: made at a thread's first use of it, and
// when no memory is left then, the C library ends the process. That first use must not be the
// std::bad_alloc of a walk that has taken all memory: each call makes both before it walks.
void MakeThreadData()
{
    thread_local bool made = false;
    if (!made) made = std::uncaught_exceptions() >= 0;
}

py::object ListFile(py::handle path, ImportListMode mode)
{
    MakeThreadData();
    const std::string fileSystemPath = FileSystemPath(path);
    ImportList entries;
    ImportListFailure failure = ImportListFailure::None;
    int openError = 0;
    bool listed = false;
    {
        py::gil_scoped_release released;
        listed = GetImportList(fileSystemPath, entries, mode, failure, openError);
    }
    return Result(listed, entries, failure, openError);
}

// Held for the length of a call, so that the exporter keeps its bytes where they are (a
// bytearray cannot be resized, an mmap cannot be closed); released with the interpreter held.
class HeldBuffer {
public:
    explicit HeldBuffer(py::handle data)
    {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    // The bytes, when they are C-contiguous single bytes; else TypeError.
    const unsigned char* Bytes() const
    {
        if (view_.itemsize != 1)
            throw py::type_error("the buffer's items are " + std::to_string(view_.itemsize) +
                                 " bytes long; single bytes are needed");
        if (PyBuffer_IsContiguous(&view_, 'C') == 0) throw py::type_error("the buffer is not C-contiguous");
        return static_cast<const unsigned char*>(view_.buf);
    }
    std::size_t Size() const { return std::size_t(view_.len); }

private:
    Py_buffer view_{};
};

py::object ListBuffer(py::handle data, ImportListMode mode)
{
    MakeThreadData();
    const HeldBuffer held(data);
    const unsigned char* bytes = held.Bytes();
    ImportList entries;
    ImportListFailure failure = ImportListFailure::None;
    bool listed = false;
    {
        py::gil_scoped_release released;
        listed = GetImportListFromMemory(bytes, held.Size(), entries, mode, failure);
    }
    return Result(listed, entries, failure);
}

// A text of the file as str, one character per byte (Latin-1), as ListOfTexts makes them.
py::object Text(const std::string& text)
{
    PyObject* decoded = PyUnicode_DecodeLatin1(text.data(), Py_ssize_t(text.size()), nullptr);
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

py::object Number(unsigned long value)
{
    PyObject* number = PyLong_FromUnsignedLong(value);
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// The records as instances of `recordType`, zelvora.Import (a tuple subclass: module, name,
// ordinal, hint, iat_rva), each made as tuple.__new__ makes one, in a single allocation. The
// records of one descriptor share one str for their module. Ctrl+C as in ListOfTexts.
py::list ListOfRecords(const std::vector<ImportRecord>& records, PyTypeObject* recordType)
{
    py::list list(records.size());
    py::object module;
    const std::string* moduleOfLast = nullptr;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const ImportRecord& record = records[index];
        if (moduleOfLast == nullptr || record.module != *moduleOfLast) {
            module = Text(record.module);
            moduleOfLast = &record.module;
        }
        py::object fields[] = {
            module,
            record.byOrdinal ? py::none() : Text(record.name),
            record.byOrdinal ? Number(record.ordinal) : py::none(),
            record.byOrdinal ? py::none() : Number(record.hint),
            Number(record.iatRva),
        };
        constexpr Py_ssize_t fieldCount = Py_ssize_t(sizeof fields / sizeof fields[0]);
        PyObject* item = recordType->tp_alloc(recordType, fieldCount);
        if (item == nullptr) throw py::error_already_set();
        for (Py_ssize_t field = 0; field < fieldCount; ++field)
            PyTuple_SET_ITEM(item, field, fields[field].release().ptr());  // the tuple takes them
        PyList_SET_ITEM(list.ptr(), Py_ssize_t(index), item);
        if ((index + 1) % textsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return list;
}

PyTypeObject* RecordType(py::handle type)
{
    if (!PyType_Check(type.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), &PyTuple_Type))
        throw py::type_error("the record type must be a subclass of tuple");
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

// The image's records, hash and the delay-load directory's failure's number (0 for none),
// machine and DLL bit, or for zelvora/__init__.py to raise: the failure's number and the errno
// of a failed open.
py::object ImageResult(bool read, const ImageImports& image, const std::string& importHash,
                       ImportListFailure failure, int openError, PyTypeObject* recordType)
{
    if (!read) return py::make_tuple(static_cast<int>(failure), openError);
    return py::make_tuple(image.layout == ImageLayout::Pe32Plus ? 1 : 0, ListOfRecords(image.imports, recordType),
                          ListOfRecords(image.delayImports, recordType), importHash,
                          static_cast<int>(image.delayImportsFailure), static_cast<int>(image.machine),
                          image.isDll);
}

// The file's records and import hash (withRecords), or its import hash alone.
py::object ReadFile(py::handle path, py::handle recordType, bool withRecords)
{
    MakeThreadData();
    PyTypeObject* const type = withRecords ? RecordType(recordType) : nullptr;
    const std::string fileSystemPath = FileSystemPath(path);
    ImageImports image;
    std::string importHash;
    ImportListFailure failure = ImportListFailure::None;
    int openError = 0;
    bool read = false;
    {
        py::gil_scoped_release released;
        read = ReadImageImports(fileSystemPath, image, failure, openError);
        if (read) importHash = ComputeImportHash(image);
    }
    if (!withRecords && read) return py::str(importHash);
    return ImageResult(read, image, importHash, failure, openError, type);
}

py::object ReadBuffer(py::handle data, py::handle recordType, bool withRecords)
{
    MakeThreadData();
    PyTypeObject* const type = withRecords ? RecordType(recordType) : nullptr;
    const HeldBuffer held(data);
    const unsigned char* bytes = held.Bytes();
    ImageImports image;
    std::string importHash;
    ImportListFailure failure = ImportListFailure::None;
    bool read = false;
    {
        py::gil_scoped_release released;
        read = ReadImageImportsFromMemory(bytes, held.Size(), image, failure);
        if (read) importHash = ComputeImportHash(image);
    }
    if (!withRecords && read) return py::str(importHash);
    return ImageResult(read, image, importHash, failure, 0, type);
}

py::object Number64(std::uint64_t value)
{
    PyObject* number = PyLong_FromUnsignedLongLong(value);
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// A tuple subclass's instance of `fields`, made as tuple.__new__ makes one; it takes them.
PyObject* Record(PyTypeObject* recordType, py::object* fields, Py_ssize_t fieldCount)
{
    PyObject* item = recordType->tp_alloc(recordType, fieldCount);
    if (item == nullptr) throw py::error_already_set();
    for (Py_ssize_t field = 0; field < fieldCount; ++field) PyTuple_SET_ITEM(item, field, fields[field].release().ptr());
    return item;
}

// The export records as instances of `recordType`, zelvora.Export (ordinal, name, names, rva,
// forwarder): the first name or None, every name as a tuple of str, the forwarder's text or
// None. Ctrl+C as in ListOfTexts.
py::list ListOfExports(const std::vector<ExportRecord>& records, PyTypeObject* recordType)
{
    py::list list(records.size());
    for (std::size_t index = 0; index < records.size(); ++index) {
        const ExportRecord& record = records[index];
        py::tuple names(record.names.size());
        for (std::size_t name = 0; name < record.names.size(); ++name)
            PyTuple_SET_ITEM(names.ptr(), Py_ssize_t(name), Text(record.names[name].text).release().ptr());
        py::object fields[] = {
            Number64(record.ordinal),
            record.names.empty() ? py::none() : Text(record.names.front().text),
            std::move(names),
            Number(record.rva),
            record.forwarded ? Text(record.forwarder) : py::none(),
        };
        PyList_SET_ITEM(list.ptr(), Py_ssize_t(index), Record(recordType, fields, Py_ssize_t(std::size(fields))));
        if ((index + 1) % textsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return list;
}

// (layout, machine, DLL bit, DLL name, ordinal base, records, export hash), or for
// zelvora/__init__.py to raise: the failure's number and the errno of a failed open.
py::object ExportsResult(bool read, const ImageExports& exports, const std::string& exportHash,
                         ImportListFailure failure, int openError, PyTypeObject* recordType)
{
    if (!read) return py::make_tuple(static_cast<int>(failure), openError);
    return py::make_tuple(exports.layout == ImageLayout::Pe32Plus ? 1 : 0, static_cast<int>(exports.machine),
                          exports.isDll, Text(exports.dllName), Number(exports.ordinalBase),
                          ListOfExports(exports.exports, recordType), exportHash);
}

// The file's exports and export hash (withRecords), or its export hash alone.
py::object ReadExportsFile(py::handle path, py::handle recordType, bool withRecords)
{
    MakeThreadData();
    PyTypeObject* const type = withRecords ? RecordType(recordType) : nullptr;
    const std::string fileSystemPath = FileSystemPath(path);
    ImageExports exports;
    std::string exportHash;
    ImportListFailure failure = ImportListFailure::None;
    int openError = 0;
    bool read = false;
    {
        py::gil_scoped_release released;
        read = ReadImageExports(fileSystemPath, exports, failure, openError);
        if (read) exportHash = ComputeExportHash(exports);
    }
    if (!withRecords && read) return py::str(exportHash);
    return ExportsResult(read, exports, exportHash, failure, openError, type);
}

py::object ReadExportsBuffer(py::handle data, py::handle recordType, bool withRecords)
{
    MakeThreadData();
    PyTypeObject* const type = withRecords ? RecordType(recordType) : nullptr;
    const HeldBuffer held(data);
    const unsigned char* bytes = held.Bytes();
    ImageExports exports;
    std::string exportHash;
    ImportListFailure failure = ImportListFailure::None;
    bool read = false;
    {
        py::gil_scoped_release released;
        read = ReadImageExportsFromMemory(bytes, held.Size(), exports, failure);
        if (read) exportHash = ComputeExportHash(exports);
    }
    if (!withRecords && read) return py::str(exportHash);
    return ExportsResult(read, exports, exportHash, failure, 0, type);
}

}  // namespace

// std::bad_alloc, from the reader or from a copy here, reaches Python as MemoryError
// (pybind11's own translation); every C++ object of the call is gone by then.
PYBIND11_MODULE(_zelvora, module)
{
    module.doc() = "The import list reader's calls; use the package zelvora instead.";
    module.attr("version") = ZELVORA_VERSION;
    // The reasons by their Python names, for zelvora.Failure.
    const std::pair<const char*, ImportListFailure> failures[] = {
        {"NOT_OPENED", ImportListFailure::NotOpened},
        {"NOT_MAPPED", ImportListFailure::NotMapped},
        {"NO_DOS_SIGNATURE", ImportListFailure::NoDosSignature},
        {"NO_PE_SIGNATURE", ImportListFailure::NoPeSignature},
        {"PE32_PLUS_IMAGE", ImportListFailure::Pe32PlusImage},
        {"NO_IMPORT_DIRECTORY", ImportListFailure::NoImportDirectory},
        {"OUTSIDE_FILE", ImportListFailure::OutsideFile},
        {"CHANGED", ImportListFailure::Changed},
        {"TOO_LARGE", ImportListFailure::TooLarge},
    };
    for (const auto& [name, failure] : failures) module.attr(name) = static_cast<int>(failure);
    module.def("list_file", &ListFile, py::arg("path"), py::arg("mode"),
               "The file's list for mode 0 (modules) or 1 (entries), or (failure's number, errno of a failed open or 0).");
    module.def("list_buffer", &ListBuffer, py::arg("data"), py::arg("mode"),
               "The same over a C-contiguous buffer of single bytes, read in place; its errno is 0.");
    module.def(
        "read_file", [](py::handle path, py::handle recordType) { return ReadFile(path, recordType, true); },
        py::arg("path"), py::arg("record_type"),
        "(layout: 0 PE32, 1 PE32+, imports, delay imports, import hash, the delay imports' failure's number or 0, "
        "machine, DLL bit) of the file, each record an instance of record_type; or (failure's number, errno of a "
        "failed open or 0).");
    module.def(
        "read_buffer", [](py::handle data, py::handle recordType) { return ReadBuffer(data, recordType, true); },
        py::arg("data"), py::arg("record_type"), "The same over a C-contiguous buffer of single bytes, read in place.");
    module.def(
        "imphash_file", [](py::handle path) { return ReadFile(path, py::none(), false); }, py::arg("path"),
        "The file's import hash, or (failure's number, errno of a failed open or 0).");
    module.def(
        "imphash_buffer", [](py::handle data) { return ReadBuffer(data, py::none(), false); }, py::arg("data"),
        "The import hash of a C-contiguous buffer of single bytes, read in place, or (failure's number, 0).");
    module.def(
        "read_exports_file",
        [](py::handle path, py::handle recordType) { return ReadExportsFile(path, recordType, true); },
        py::arg("path"), py::arg("record_type"),
        "(layout: 0 PE32, 1 PE32+, machine, DLL bit, DLL name, ordinal base, exports, export hash) of the file, each "
        "record an instance of record_type; or (failure's number, errno of a failed open or 0).");
    module.def(
        "read_exports_buffer",
        [](py::handle data, py::handle recordType) { return ReadExportsBuffer(data, recordType, true); },
        py::arg("data"), py::arg("record_type"), "The same over a C-contiguous buffer of single bytes, read in place.");
    module.def(
        "exphash_file", [](py::handle path) { return ReadExportsFile(path, py::none(), false); }, py::arg("path"),
        "The file's export hash, or (failure's number, errno of a failed open or 0).");
    module.def(
        "exphash_buffer", [](py::handle data) { return ReadExportsBuffer(data, py::none(), false); }, py::arg("data"),
        "The export hash of a C-contiguous buffer of single bytes, read in place, or (failure's number, 0).");
    module.def(
        "describe", [](int failure) { return std::string(DescribeImportListFailure(ImportListFailure(failure))); },
        py::arg("failure"), "The reader's short English text for a failure's number.");
}
