// fatprobe._fatprobe: the engine and the analyser module for Python. It
// answers with the JSON document fatprobe --json prints (report/Report.h
// writes it), so that the package's objects are that document, read; the
// Python side gives them their types. The GIL is released while the engine
// and the module work; a source written in Python is read with it taken
// again, inside the device's read. The package's Python side checks every
// argument before it comes here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "DiskReport.h"
#include "KvFatAnalyserVersion.h"
#include "Probe.h"
#include "Report.h"
#include "SafeText.h"

namespace py = pybind11;

namespace {

using fatprobe::DiskReport;
using fatprobe::HostDevice;
using fatprobe::ProbeRequest;

// What `print` writes to a stream, as text.
template <class Print>
std::string Captured(Print print) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* stream = open_memstream(&text, &length);
  if (stream == nullptr) throw std::bad_alloc();
  print(stream);
  const bool failed = std::fclose(stream) != 0;
  std::string document = text != nullptr ? std::string(text, length) : std::string();
  std::free(text);
  if (failed) throw std::bad_alloc();
  return document;
}

// The JSON document of a report, as PrintJson writes it.
std::string JsonDocument(const DiskReport& report) {
  return Captured([&](std::FILE* stream) { fatprobe::PrintJson(stream, report); });
}

std::string FailureDocument(const std::optional<std::string>& image, const std::string& error) {
  return Captured([&](std::FILE* stream) { fatprobe::PrintJsonFailure(stream, image, error); });
}

// The name of a failure's kind, for the Python side's error classes.
const char* KindName(fatprobe::FailureKind kind) {
  switch (kind) {
    case fatprobe::FailureKind::kNotFound: return "not-found";
    case fatprobe::FailureKind::kNotADisk: return "not-a-disk";
    case fatprobe::FailureKind::kContainer: return "container";
    case fatprobe::FailureKind::kRequest: return "request";
    case fatprobe::FailureKind::kUnreadable: break;
  }
  return "unreadable";
}

// What one run gives Python: the document (or the failure's line), the
// error and its kind, and what the exit status of fatprobe would rest on.
py::dict Answer(const DiskReport& report, const std::optional<std::string>& image) {
  std::string document =
      report.Failed() ? FailureDocument(image, report.error) : JsonDocument(report);
  py::dict answer;
  answer["json"] = py::str(document);
  // The message names the image as the system's bytes: decoded as
  // os.fsdecode does, so that a name that is not UTF-8 stays whole.
  if (report.Failed()) {
    PyObject* error = PyUnicode_DecodeFSDefaultAndSize(
        report.error.data(), static_cast<Py_ssize_t>(report.error.size()));
    if (error == nullptr) throw py::error_already_set();
    answer["error"] = py::reinterpret_steal<py::object>(error);
  } else {
    answer["error"] = py::none();
  }
  answer["errorKind"] =
      report.Failed() ? py::object(py::str(KindName(report.errorKind))) : py::object(py::none());
  answer["raised"] = py::none();
  answer["found"] = fatprobe::FoundVolume(report);
  answer["moduleFailed"] = fatprobe::ModuleFailed(report);
  return answer;
}

// A device over a Python callable read_at(offset, size) -> bytes-like.
// Reads are served one at a time: the callable may keep a file position.
// A read that raises, returns something that is not one contiguous run of
// bytes, or returns more or (before the end) fewer bytes than asked fails,
// with the reason kept. The exception a read raised is kept for the caller
// (the cause of the error it raises); KeyboardInterrupt, SystemExit and the
// other exceptions that are not errors stop every later read at once, so
// that the run ends and the caller raises them as they came.
class PythonDevice final : public HostDevice {
 public:
  PythonDevice(py::object readAt, std::uint64_t size, std::uint32_t sectorSize)
      : HostDevice(size, sectorSize), readAt_(std::move(readAt)) {}
  const char* GetClassName() override { return "PythonDevice"; }
  bool SerialisesReads() const override { return true; }
  unsigned ScanThreads() const override { return 1; }
  std::string LastError() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
  }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    py::gil_scoped_acquire gil;
    raised_ = py::object();  // the cause kept is the last failed read's own
    try {
      // A Ctrl-C that came while the engine worked is raised here.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      std::size_t done = 0;
      while (done < length) {
        py::object got = readAt_(offset + done, length - done);
        std::size_t size = 0;
        if (!CopyBytes(got, length - done, out + done, size)) return false;
        done += size;
      }
      return true;
    } catch (py::error_already_set& e) {
      Keep(e);
      std::string what = e.what();
      what = what.substr(0, what.find('\n'));
      return Fail(what);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  // The exception the last read raised, or None (with the GIL).
  py::object Raised() const { return raised_ ? raised_ : py::none(); }

 private:
  // Copies what one call gave: a buffer of contiguous bytes, of at least
  // one and at most `room` bytes. Anything else fails, without a byte read
  // from a buffer whose layout is not one plain run.
  bool CopyBytes(const py::object& got, std::size_t room, std::uint8_t* out, std::size_t& size) {
    if (!PyObject_CheckBuffer(got.ptr())) return Fail("the source's read gave no bytes");
    Py_buffer view;
    if (PyObject_GetBuffer(got.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      return Fail("the source's read gave bytes that are not one contiguous run "
                  "(a strided or reversed view); give bytes");
    }
    size = view.len > 0 ? static_cast<std::size_t>(view.len) : 0;
    bool fits = true;
    if (size == 0) fits = Fail("short read");
    else if (size > room) fits = Fail("the source's read gave more bytes than asked");
    else std::memcpy(out, view.buf, size);
    PyBuffer_Release(&view);
    return fits;
  }

  void Keep(py::error_already_set& e) {
    raised_ = e.value();
    if (e.trace()) PyException_SetTraceback(raised_.ptr(), e.trace().ptr());
    if (!e.matches(PyExc_Exception)) stopped_ = true;
  }

  bool Fail(std::string reason) {
    lastError_ = std::move(reason);
    return false;
  }

  py::object readAt_;
  mutable std::mutex mutex_;
  std::string lastError_;
  py::object raised_;
  bool stopped_ = false;
};

// The engine's run, with the interpreter's lock released so that other
// Python threads go on meanwhile; a Python device takes it back per read.
DiskReport ProbeWithoutTheLock(const ProbeRequest& request) {
  py::gil_scoped_release released;
  return fatprobe::ProbeImage(request);
}

// `path` None: the built-in demo disk.
py::dict Probe(const std::optional<std::string>& path, bool scan, std::uint32_t sectorSize,
               std::optional<std::uint64_t> start, bool all, unsigned codepage, unsigned threads,
               const std::string& startName, const std::string& moduleFolder) {
  ProbeRequest request;
  request.path = path;
  request.scan = scan;
  request.sectorSize = sectorSize;
  request.start = start;
  request.startName = startName;
  request.showCopies = all;
  request.codepage = codepage;
  request.threads = threads;
  request.moduleFolder = moduleFolder;
  const DiskReport report = ProbeWithoutTheLock(request);
  return Answer(report, path);
}

py::dict Analyse(py::object readAt, std::uint64_t size, const std::string& name,
                 std::uint64_t sector, std::uint32_t sectorSize, bool checkDates, bool checkTimes,
                 const std::string& moduleFolder) {
  PythonDevice device(std::move(readAt), size, sectorSize);
  ProbeRequest request;
  request.device = &device;
  request.deviceName = name;
  request.start = sector;
  request.startName = "sector";
  request.sectorSize = sectorSize;
  request.checkDates = checkDates;
  request.checkTimes = checkTimes;
  request.moduleFolder = moduleFolder;
  const DiskReport report = ProbeWithoutTheLock(request);
  py::dict answer = Answer(report, name);
  answer["raised"] = device.Raised();
  return answer;
}

}  // namespace

PYBIND11_MODULE(_fatprobe, m) {
  m.doc() = "The engine of fatprobe and its analyser module.";
  m.def("probe", &Probe, py::arg("path"), py::arg("scan"), py::arg("sector_size"),
        py::arg("start"), py::arg("all"), py::arg("codepage"), py::arg("threads"),
        py::arg("start_name"), py::arg("module_folder"));
  m.def("analyse", &Analyse, py::arg("read_at"), py::arg("size"), py::arg("name"),
        py::arg("sector"), py::arg("sector_size"), py::arg("check_dates"),
        py::arg("check_times"), py::arg("module_folder"));
  m.def("escape_text", [](const std::string& text) { return fatprobe::EscapeText(text); },
        "Text with control characters escaped, as fatprobe writes it to a terminal.");
  m.attr("JSON_SCHEMA") = fatprobe::kJsonSchema;
  m.attr("__version__") = KV_FAT_ANALYSER_VERSION;
}
