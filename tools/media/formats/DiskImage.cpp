#include "formats/DiskImage.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "FilePath.h"
#include "formats/ContainerExtents.h"
#include "formats/FormatDevices.h"
#include "formats/LibraryDevice.h"
#include "formats/ImageFormat.h"
#include "formats/SplitRawImage.h"

namespace fatprobe {
namespace {

using Opener = OpenResult (*)(const std::string&, std::uint32_t);
using LibraryCheck = std::string (*)();

struct ContainerSupport {
  ImageFormat format;
  Opener open;  // null when this build lacks the library
  LibraryCheck missing;  // why the library cannot be loaded here, or ""
  const char* library;
};

// How to make a raw image of a container this build does not read.
const char* ConversionAdvice(ImageFormat format) {
  return format == ImageFormat::kEwf ? "export it with ewfexport -f raw"
                                     : "convert it with qemu-img convert -O raw";
}

constexpr ContainerSupport kContainers[] = {
#if defined(KV_HAVE_LIBEWF)
    {ImageFormat::kEwf, OpenEwfImage, EwfLibraryProblem, "libewf"},
#else
    {ImageFormat::kEwf, nullptr, nullptr, "libewf"},
#endif
#if defined(KV_HAVE_LIBVMDK)
    {ImageFormat::kVmdk, OpenVmdkImage, VmdkLibraryProblem, "libvmdk"},
#else
    {ImageFormat::kVmdk, nullptr, nullptr, "libvmdk"},
#endif
#if defined(KV_HAVE_LIBVHDI)
    {ImageFormat::kVhd, OpenVhdiImage, VhdiLibraryProblem, "libvhdi"},
    {ImageFormat::kVhdx, OpenVhdiImage, VhdiLibraryProblem, "libvhdi"},
#else
    {ImageFormat::kVhd, nullptr, nullptr, "libvhdi"},  {ImageFormat::kVhdx, nullptr, nullptr, "libvhdi"},
#endif
#if defined(KV_HAVE_LIBQCOW)
    {ImageFormat::kQcow, OpenQcowImage, QcowLibraryProblem, "libqcow"},
#else
    {ImageFormat::kQcow, nullptr, nullptr, "libqcow"},
#endif
};

// "raw images and block devices, split raw images, EWF, VMDK": what this
// build reads.
std::string ReadableFormats() {
  std::string text = "raw images and devices, split raw images";
  for (const ContainerSupport& c : kContainers)
    if (c.open != nullptr) text += std::string(", ") + ImageFormatName(c.format);
  return text;
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(PathFromUtf8(path), error);
}

// What of a raw disk the file's first bytes hold (RawDiskStructure), or
// null; null too when they cannot be read.
const char* RawDiskStructureOf(HostDevice& file) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uint64_t>(kRawDiskHeadLength, file.SizeBytes())));
  if (!file.ReadBytes(0, head.size(), head.data())) return nullptr;
  return RawDiskStructure(head.data(), head.size());
}

}  // namespace

std::uint32_t ContainerSectorSize(std::uint32_t requested, std::uint64_t recorded,
                                  OpenResult& result) {
  // A requested size wins before the recorded one is looked at, so neither the note nor
  // sectorSizeRecorded is touched.
  if (requested != 0) return requested;
  if (recorded == 0) return 512;
  if (IsSoundSectorSize(recorded)) {
    result.sectorSizeRecorded = true;
    return static_cast<std::uint32_t>(recorded);
  }
  // A recorded 520, not being a power of two, gives this note and 512; a recorded 0 gives 512
  // without a note.
  result.note = "the image records " + std::to_string(recorded) +
         "-byte sectors, which fatprobe cannot use; reading 512-byte sectors";
  return 512;
}

std::string CheckMediaSize(std::uint64_t size) {
  // An empty return means the size is usable; OpenEwfImage stores it as the result's reason and
  // stops when it is not empty. INT64_MAX itself still passes.
  if (size == 0) return "it holds an empty disk";
  // Offsets reach the libraries as signed 64-bit numbers.
  if (size > static_cast<std::uint64_t>(INT64_MAX))
    return "it records a disk of " + std::to_string(size) + " bytes, more than can be read";
  return {};
}

bool SniffImageFile(HostDevice& file, SniffedFile& out) {
  // The minimum is taken in 64 bits before narrowing, so a huge file size is not truncated. It
  // also keeps the tail offset below from going under zero; in a short file head and tail are the
  // same bytes.
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSniffLength, file.SizeBytes()));
  std::vector<std::uint8_t> head(length), tail(length);
  if (!file.ReadBytes(0, length, head.data()) ||
      !file.ReadBytes(file.SizeBytes() - length, length, tail.data()))
    return false;
  out.format = SniffImageFormat(head.data(), length, tail.data(), length, file.SizeBytes());
  // Cleared first so that a reused `out` carries no text over from an earlier file.
  out.unusedVhdFooter.clear();
  if (out.format == ImageFormat::kRaw)
    out.unusedVhdFooter = UnusedVhdFooter(tail.data(), length, file.SizeBytes());
  return true;
}

OpenResult OpenDiskImage(const std::string& path, std::uint32_t sectorSize,
                         FormatChoice choice) {
  OpenResult raw = OpenImage(path, sectorSize);
  // Only regular files are sniffed: a device or a stream is the disk itself.
  if (!raw.device || raw.blockDevice || path == "-" || !IsRegularFile(path) ||
      choice == FormatChoice::kRaw)
    return raw;

  // A file that cannot be read here fails its first read later, with the
  // reason of that read.
  SniffedFile sniffed;
  if (!SniffImageFile(*raw.device, sniffed)) return raw;
  const ImageFormat format = sniffed.format;

  if (format == ImageFormat::kRaw) {
    SplitRawPlan plan = FindSplitRawSegments(path);
    if (plan.segments.empty()) {
      // Named as a first segment, it would be read as a set once the next
      // segment appeared.
      raw.files.AddSet(FileSet::kSplitRaw, path);
      raw.note = std::move(plan.warning);
      if (!sniffed.unusedVhdFooter.empty())
        raw.note += (raw.note.empty() ? "" : "; ") + sniffed.unusedVhdFooter;
      return raw;
    }
    raw.device.reset();
    OpenResult split = OpenSplitRawImage(plan.segments, sectorSize);
    if (!split.device) {
      split.reason = "not a readable split raw image: " + split.reason;
      split.failure = FailureKind::kContainer;
    }
    for (const std::string& segment : plan.segments) split.files.AddFile(segment);
    split.files.AddSet(FileSet::kSplitRaw, plan.segments.front());
    return split;
  }

  if (std::string reason = UnreadableFormatReason(format); !reason.empty()) {
    OpenResult refused;
    refused.reason = "it is " + reason + " (or --format raw to read the file as it is)";
    refused.failure = FailureKind::kContainer;
    return refused;
  }

  const std::string name = ImageFormatName(format);
  // Container magic over the boot code of a plain raw disk: what cannot be
  // read as the container is read as the disk it plainly is, and said so.
  const char* structure = RawDiskStructureOf(*raw.device);
  const auto readRaw = [&](const std::string& why) {
    raw.note = "it begins as " + std::string(format == ImageFormat::kEwf ? "an " : "a ") + name +
               " image does, but " + why + ", and it holds " + structure +
               "; reading it as a raw image (--format raw reads it so without this warning)";
    return std::move(raw);
  };
  for (const ContainerSupport& c : kContainers) {
    if (c.format != format) continue;
    OpenResult result;
    result.failure = FailureKind::kContainer;
    if (c.open == nullptr && structure != nullptr) return readRaw("this build does not read " + name);
    if (c.open == nullptr) {
#if defined(_WIN32)
      result.reason = "it is an image in " + name + " format, which the Windows build of " +
                      "fatprobe does not read (" + ConversionAdvice(format) + "); it reads " +
                      ReadableFormats();
#else
      result.reason = "it is an image in " + name + " format, which this build of fatprobe " +
                      "does not read (built without " + c.library + "; " +
                      ConversionAdvice(format) + "); it reads " + ReadableFormats();
#endif
      return result;
    }
    // The library is loaded only now, for the image that needs it.
    if (std::string why = c.missing(); !why.empty()) {
      if (structure != nullptr) return readRaw(std::string(c.library) + " is missing (" + why + ")");
      result.reason = "it is an image in " + name + " format, which fatprobe reads through " +
                      c.library + ", but " + why + "; install " + c.library + ", or " +
                      ConversionAdvice(format);
      return result;
    }
    result = c.open(path, sectorSize);
    if (!result.device && structure != nullptr)
      return readRaw("is not a readable one (" + result.reason + ")");
#if defined(KV_HAVE_LIBEWF) || defined(KV_HAVE_LIBVMDK) || defined(KV_HAVE_LIBVHDI) || \
    defined(KV_HAVE_LIBQCOW)
    // What the container's tables leave unmapped reads as zeros: a scan
    // skips it as it skips the holes of a raw file.
    if (auto* device = dynamic_cast<LibraryDevice*>(result.device.get()))
      device->SetDataMap(ContainerDataMap(format, *raw.device, device->SizeBytes()));
#endif
    raw.device.reset();
    if (!result.device) {
      result.reason = "not a readable " + name + " image: " + result.reason;
      result.failure = FailureKind::kContainer;
    }
    result.format = name;
    result.files.AddFile(path);
    return result;
  }
  return raw;
}

std::string ImageFormatsHelp() {
  std::string text =
      "\nImage formats are told by their content, never by the file name. This build\n"
      "reads: " +
      ReadableFormats() + ".\n";
#if defined(_WIN32)
  text += "EWF, VMDK, VHD, VHDX and QCOW images are read by the Linux build.\n";
#endif
  text +=
      "VDI, AFF, AFF4 and DMG images and gzip, xz, zstd or bzip2 compressed files are\n"
      "refused, each named: convert or decompress it to a raw image first, or give\n"
      "--format raw to read the file as it is.\n";
  text +=
      "A split raw image is read whole when IMAGE names its first segment\n"
      "(NAME.00 or NAME.000, or NAME.01 or NAME.001; or NAME_00, NAME00 and the like\n"
      "as split -d names them) and the segments numbered after it exist without a\n"
      "gap, each of the first segment's size but the last. A file so named without\n"
      "the next segment beside it is read alone.\n";
  return text;
}

std::string ContainerLibraries() {
  std::string text;
  const char* previous = "";
  for (const ContainerSupport& c : kContainers) {
    if (std::string_view(c.library) == previous) continue;  // libvhdi reads two formats
    previous = c.library;
    if (!text.empty()) text += ' ';
    text += (c.open != nullptr ? '+' : '-') + std::string(c.library);
  }
  return text;
}

}  // namespace fatprobe
