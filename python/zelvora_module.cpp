// zelvora._zelvora: the reader's calls for Python. zelvora/__init__.py turns a failure's
// number into its exception; here, each call takes what it needs from its Python objects,
// lets go of the interpreter for the walk, and builds the list of texts afterwards.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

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
    const Py_buffer& View() const { return view_; }

private:
    Py_buffer view_{};
};

py::object ListBuffer(py::handle data, ImportListMode mode)
{
    MakeThreadData();
    const HeldBuffer held(data);
    const Py_buffer& view = held.View();
    if (view.itemsize != 1)
        throw py::type_error("the buffer's items are " + std::to_string(view.itemsize) +
                             " bytes long; single bytes are needed");
    if (PyBuffer_IsContiguous(&view, 'C') == 0) throw py::type_error("the buffer is not C-contiguous");
    ImportList entries;
    ImportListFailure failure = ImportListFailure::None;
    bool listed = false;
    {
        py::gil_scoped_release released;
        listed = GetImportListFromMemory(static_cast<const unsigned char*>(view.buf), std::size_t(view.len), entries,
                                         mode, failure);
    }
    return Result(listed, entries, failure);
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
        "describe", [](int failure) { return std::string(DescribeImportListFailure(ImportListFailure(failure))); },
        py::arg("failure"), "The reader's short English text for a failure's number.");
}
