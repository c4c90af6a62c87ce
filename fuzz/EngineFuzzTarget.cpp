// Fuzz target: one input is a flags byte, a device size and the bytes of a
// disk. The engine probes the disk from memory as fatprobe probes an image
// file (sector size chosen from the content, then 512 and 4096 forced),
// each time without and with a scan, and every form of each report is
// rendered: the table, the JSON document, the export and, after a scan,
// the sfdisk script. What must always hold is checked, and a failure
// traps: no read outside the disk, a JSON document that parses, a script
// whose every line is one fatprobe means to write, export values that are
// literal shell words, and no control character in any text for a
// terminal (the forms, warnings, notices and errors). Crashes, leaks and
// reads outside a buffer are the sanitizers' to catch; memory and time
// are bounded by libFuzzer's -rss_limit_mb and -timeout.
//
// Input layout (little-endian):
//   byte 0     bit 0: copies shown (--all), bit 1: --check-dates,
//              bit 2: --check-times, bit 3: labels in code page 850,
//              bit 4: the CRCs of a GPT at 512- or 4096-byte sectors are
//              made right before the probe, so that mutated headers and
//              entries are read rather than refused
//   bytes 1-8  the device's size in bytes; 0: the size of the disk bytes.
//              At most 2^62: beyond the disk bytes the device reads zeros
//              and reports a hole, as a sparse file does.
//   the rest   the disk from byte 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Crc32.h"
#include "Device.h"
#include "OutputChecks.h"
#include "Probe.h"
#include "Report.h"
#include "RestoreProposal.h"
#include "SfdiskScript.h"

namespace {

using namespace fatprobe;

constexpr std::size_t kHeaderSize = 9;
constexpr std::uint64_t kMaxDeviceBytes = std::uint64_t{1} << 62;
constexpr const char* kImageName = "fuzz.img";

bool Verbose() {
  static const bool verbose = std::getenv("KV_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

// Says what failed (for a replay by hand) and traps.
[[noreturn]] void Fail(const char* what, const std::string& problem, const std::string& text) {
  std::fprintf(stderr, "engine fuzz: %s: %s\n--- text ---\n%s\n--- end ---\n", what,
               problem.c_str(), text.c_str());
  __builtin_trap();
}

void Expect(std::string (*check)(std::string_view), const char* what, const std::string& text) {
  const std::string problem = check(text);
  if (!problem.empty()) Fail(what, problem, text);
}

// The disk as the engine reads it: the input's bytes, zeros behind them to
// the device's size. Every read is checked to lie inside the device.
class ImageBytesDevice : public HostDevice {
 public:
  ImageBytesDevice(const std::uint8_t* data, std::size_t length, std::uint64_t sizeBytes)
      : HostDevice(sizeBytes, 512), data_(data),
        length_(length < sizeBytes ? length : static_cast<std::size_t>(sizeBytes)) {}
  const char* GetClassName() override { return "ImageBytesDevice"; }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    if (offset > SizeBytes() || length > SizeBytes() - offset)
      Fail("read outside the device", std::to_string(offset) + "+" + std::to_string(length), "");
    std::memset(out, 0, length);
    if (offset < length_) {
      const std::size_t n = std::min<std::uint64_t>(length, length_ - offset);
      std::memcpy(out, data_ + offset, n);
    }
    return true;
  }

  std::vector<ByteRange> DataRanges(std::uint64_t offset, std::uint64_t length) override {
    if (offset >= length_) return {};
    return {{offset, std::min<std::uint64_t>(length, length_ - offset)}};
  }

  // One thread per scan: the fuzzer runs many inputs side by side instead.
  unsigned ScanThreads() const override { return 1; }

 private:
  const std::uint8_t* data_;
  std::size_t length_;
};

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void SetLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes the entry array CRC and the header CRC of the GPT header in the
// second sector of each size, where the header and its array lie in the
// disk bytes.
void RepairGptCrcs(std::vector<std::uint8_t>& disk) {
  for (const std::size_t sectorSize : {std::size_t{512}, std::size_t{4096}}) {
    if (disk.size() < 2 * sectorSize) continue;
    std::uint8_t* header = disk.data() + sectorSize;
    if (std::memcmp(header, "EFI PART", 8) != 0) continue;
    const std::uint32_t headerSize = Le32(header + 12);
    if (headerSize < 92 || headerSize > sectorSize) continue;
    std::uint64_t arrayLba = 0;
    for (int i = 7; i >= 0; --i) arrayLba = arrayLba << 8 | header[72 + i];
    const std::uint64_t arrayBytes = std::uint64_t{Le32(header + 80)} * Le32(header + 84);
    if (arrayLba < disk.size() / sectorSize && arrayBytes <= disk.size() - arrayLba * sectorSize)
      SetLe32(header + 88, Crc32(disk.data() + arrayLba * sectorSize, arrayBytes));
    SetLe32(header + 16, 0);
    SetLe32(header + 16, Crc32(header, headerSize));
  }
}

// What `print` writes to a stream, as a string.
template <typename Print>
std::string Captured(Print print) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) std::abort();
  print(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

void CheckTexts(const char* what, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) Expect(kv::test::TerminalTextProblem, what, text + "\n");
}

void CheckForms(const DiskReport& report) {
  CheckTexts("a notice", report.notices);
  if (report.Failed()) {
    CheckTexts("the error", {report.error});
    return;
  }
  CheckTexts("a warning", report.warnings);

  const std::string table = Captured([&](std::FILE* out) { PrintTable(out, report); });
  Expect(kv::test::TerminalTextProblem, "the table", table);

  const std::string json = Captured([&](std::FILE* out) { PrintJson(out, report); });
  Expect(kv::test::JsonDocumentProblem, "the JSON document", json);

  const std::string keys = Captured([&](std::FILE* out) { PrintExport(out, report); });
  Expect(kv::test::ExportProblem, "the export", keys);
  Expect(kv::test::TerminalTextProblem, "the export", keys);

  if (report.scanned) {
    const std::string script = SfdiskScript(
        PlanRestore(report.layout, report.rows, report.deviceSectors, report.sectorSize),
        kImageName);
    Expect(kv::test::SfdiskScriptProblem, "the sfdisk script", script);
    Expect(kv::test::TerminalTextProblem, "the sfdisk script", script);
  }
  if (Verbose())
    std::printf("sector size %u, %zu rows, %zu warnings%s\n", report.sectorSize,
                report.rows.size(), report.warnings.size(), report.scanned ? ", scanned" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  const std::uint8_t flags = data[0];
  std::uint64_t deviceBytes = 0;
  for (int i = 8; i >= 1; --i) deviceBytes = deviceBytes << 8 | data[i];
  const std::uint8_t* disk = data + kHeaderSize;
  const std::size_t diskBytes = size - kHeaderSize;
  std::vector<std::uint8_t> repaired;
  if ((flags & 0x10) != 0) {
    repaired.assign(disk, disk + diskBytes);
    RepairGptCrcs(repaired);
    disk = repaired.data();
  }
  if (deviceBytes == 0) deviceBytes = diskBytes;
  if (deviceBytes > kMaxDeviceBytes) deviceBytes = kMaxDeviceBytes;

  for (const std::uint32_t sectorSize : {0u, 512u, 4096u}) {
    for (const bool scan : {false, true}) {
      ImageBytesDevice device(disk, diskBytes, deviceBytes);
      ProbeRequest request;
      request.device = &device;
      request.deviceName = kImageName;
      request.sectorSize = sectorSize;
      request.scan = scan;
      request.threads = 1;
      request.showCopies = (flags & 0x01) != 0;
      request.checkDates = (flags & 0x02) != 0;
      request.checkTimes = (flags & 0x04) != 0;
      request.codepage = (flags & 0x08) != 0 ? 850 : 437;
      request.notice = [](const std::string& notice) {
        Expect(kv::test::TerminalTextProblem, "a notice", notice + "\n");
      };
      CheckForms(ProbeImage(request));
    }
  }
  return 0;
}
