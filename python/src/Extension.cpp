// fatprobe._fatprobe: the engine and the analyser module for Python. It
// answers with the JSON document fatprobe --json prints (report/Report.h
// writes it), so that the package's objects are that document, read; the
// Python side gives them their types. The GIL is released while the engine
// and the module work; a source written in Python is read with it taken
// again, inside the device's read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "DiskReport.h"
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

// What one run gives Python: the document (or the failure's line), the
// error, and what the exit status of fatprobe would rest on.
py::dict Answer(const DiskReport& report, const std::optional<std::string>& image) {
  std::string document =
      report.Failed() ? FailureDocument(image, report.error) : JsonDocument(report);
  py::dict answer;
  answer["json"] = py::str(document);
  answer["error"] = report.Failed() ? py::object(py::str(report.error)) : py::object(py::none());
  answer["found"] = fatprobe::FoundVolume(report);
  answer["moduleFailed"] = fatprobe::ModuleFailed(report);
  return answer;
}

// A device over a Python callable read_at(offset, size) -> bytes-like.
// Reads are served one at a time: the callable may keep a file position.
// A read that raises, returns something that is not bytes, or returns more
// or (before the end) fewer bytes than asked fails, with the reason kept.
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
    py::gil_scoped_acquire gil;
    try {
      std::size_t done = 0;
      while (done < length) {
        py::object got = readAt_(offset + done, length - done);
        if (!PyObject_CheckBuffer(got.ptr())) return Fail("the source's read gave no bytes");
        py::buffer_info bytes = got.cast<py::buffer>().request();
        const std::size_t size = static_cast<std::size_t>(bytes.size * bytes.itemsize);
        if (size == 0) return Fail("short read");
        if (size > length - done) return Fail("the source's read gave more bytes than asked");
        std::memcpy(out + done, bytes.ptr, size);
        done += size;
      }
      return true;
    } catch (py::error_already_set& e) {
      std::string what = e.what();
      what = what.substr(0, what.find('\n'));
      return Fail(what);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

 private:
  bool Fail(std::string reason) {
    lastError_ = std::move(reason);
    return false;
  }

  py::object readAt_;
  mutable std::mutex mutex_;
  std::string lastError_;
};

// The engine's run, with the interpreter's lock released so that other
// Python threads go on meanwhile; a Python device takes it back per read.
DiskReport ProbeWithoutTheLock(const ProbeRequest& request) {
  py::gil_scoped_release released;
  return fatprobe::ProbeImage(request);
}

py::dict Probe(const std::string& path, bool scan, std::uint32_t sectorSize,
               std::optional<std::uint64_t> start, bool all, unsigned codepage, unsigned threads,
               const std::string& moduleFolder) {
  ProbeRequest request;
  request.path = path;
  request.scan = scan;
  request.sectorSize = sectorSize;
  request.start = start;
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
  request.sectorSize = sectorSize;
  request.checkDates = checkDates;
  request.checkTimes = checkTimes;
  request.moduleFolder = moduleFolder;
  const DiskReport report = ProbeWithoutTheLock(request);
  return Answer(report, name);
}

}  // namespace

PYBIND11_MODULE(_fatprobe, m) {
  m.doc() = "The engine of fatprobe and its analyser module.";
  m.def("probe", &Probe, py::arg("path"), py::arg("scan"), py::arg("sector_size"),
        py::arg("start"), py::arg("all"), py::arg("codepage"), py::arg("threads"),
        py::arg("module_folder"));
  m.def("analyse", &Analyse, py::arg("read_at"), py::arg("size"), py::arg("name"),
        py::arg("sector"), py::arg("sector_size"), py::arg("check_dates"),
        py::arg("check_times"), py::arg("module_folder"));
  m.def("escape_text", [](const std::string& text) { return fatprobe::EscapeText(text); },
        "Text with control characters escaped, as fatprobe writes it to a terminal.");
  m.attr("JSON_SCHEMA") = fatprobe::kJsonSchema;
}
