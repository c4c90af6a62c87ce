// Fuzz target: one input is a few control bytes and the bytes of a disk.
// The module's CreateVolumeAnalyser analyses the disk through an in-memory
// device that counts its reads; every result is read, the analyser is
// cloned plainly and into an outer object, and everything is released.
//
// Input layout (all little-endian):
//   byte 0    bits 0-2: the device's sector size, one of kSectorSizes
//             bit 3:    reads outside the disk bytes fail (else they give zeros)
//             bit 4:    the sector size changes at every GetSectorSize call
//             bit 5:    the start sector gets 0xFFFFFFFF in its upper half
//   byte 1    bit 0: checkDates, bit 1: checkTimes
//             bits 2-7: if not 0, the read with that number (counting from 1) fails
//   bytes 2-5 the start sector (lower half)
//   the rest  the disk: its first byte is the first byte of the start sector,
//             and each read of sector s with sector size z takes the bytes
//             from (s - start) * z on; sectors before the start lie outside.
//
// Read bound. An analysis makes at most
//   4 reads of its own (boot sector, its second copy, the UDF anchor and the
//   sector the anchor names), plus
//   FAT12/FAT16: one read per root directory block, ceil(R / spc) blocks for
//     R = root entries * 32 / bytes per sector (one block when R is 0);
//   FAT32: two reads per root cluster visited (the block and at most one FAT
//     window), and the walk visits at most min(ceil(2 MiB / cluster bytes),
//     the clusters the volume holds, at least 1) clusters: 4096 at most.
// So no analysis ever reads more than 4 + 2 * 4096 = 8196 times. The target
// works the bound out from the boot sector the analyser was given and traps
// when an analysis exceeds it; clones must not read at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ByteFields.h"
#include "IFATFileSystemAnalyserModule.h"
#include "IModule.h"
#include "MemoryDevice.h"
#include "IStorageDevice.h"
#include "IVolumeAnalyser.h"
#include "MomAggObject.h"

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::uint32_t kSectorSizes[8] = {512, 1024, 2048, 4096, 0, 1, 511, 520};
constexpr std::uint64_t kBootBytes = 512;
constexpr std::uint64_t kMaxDirectoryBytes = 65536 * 32;
constexpr std::uint64_t kOwnReads = 4;
constexpr std::uint64_t kAbsoluteReadBound = kOwnReads + 2 * 4096;

[[noreturn]] void Fail() { __builtin_trap(); }

void Check(bool condition) {
  if (!condition) Fail();
}

std::uint32_t Get16(const std::uint8_t* p, std::size_t offset) { return kv::test::Get16(p + offset); }
std::uint32_t Get32(const std::uint8_t* p, std::size_t offset) { return kv::test::Get32(p + offset); }

// The disk bytes are the device's from the start sector on, in whatever
// sector size a read names; the common device serves them, and this one
// adds the fuzz input's choices and the checks of every read.
class FuzzDevice : public kv::test::MemoryDevice {
 public:
  FuzzDevice(const std::uint8_t* disk, std::size_t size, std::uint64_t start, std::uint8_t flags,
             unsigned failingRead)
      : kv::test::MemoryDevice(disk, size), flags_(flags), failingRead_(failingRead) {
    SetOrigin(start);
    SetOutsideReads((flags & 0x08) != 0 ? kv::test::OutsideReads::kFail
                                        : kv::test::OutsideReads::kZeros);
  }

  // The analysis never calls the object contract on its device.
  IObject* QueryInterface(const char*) override { Fail(); }
  std::int32_t Release() override { Fail(); }
  std::int32_t AddRef() override { Fail(); }
  IObject* Clone(IObject*) override { Fail(); }
  const char* GetClassName() override { Fail(); }
  std::int32_t ReservedOperation() override { Fail(); }

  std::uint32_t GetSectorSize() override {
    const unsigned step = (flags_ & 0x10) != 0 ? sizeQueries_ : 0;
    ++sizeQueries_;
    return kSectorSizes[((flags_ & 0x07) + step) % 8];
  }

  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override {
    ++reads;
    if (reads > kAbsoluteReadBound) Fail();
    // The caller's buffer holds sectorCount * sectorSize bytes; a served read
    // writes all of them, so the address sanitizer catches a smaller one.
    const std::uint64_t length = sectorCount * sectorSize;
    Check(sectorCount == 0 || length / sectorCount == sectorSize);
    Check(length <= (std::uint64_t{64} << 20));
    if (failingRead_ != 0 && reads == failingRead_) return -1;
    const std::int32_t status =
        kv::test::MemoryDevice::ReadSectors(buffer, firstSector, sectorCount, sectorSize);
    if (status < 0) return status;
    if (reads == 1) {
      // The boot sector as the analyser sees it: its first 512 bytes, zeros
      // behind a shorter sector.
      std::memset(boot, 0, sizeof boot);
      std::memcpy(boot, buffer, length < kBootBytes ? length : kBootBytes);
      bootRead = true;
    }
    return 0;
  }

  std::uint64_t reads = 0;
  std::uint8_t boot[kBootBytes] = {};
  bool bootRead = false;

 private:
  std::uint8_t flags_;
  unsigned failingRead_;
  unsigned sizeQueries_ = 0;
};

// The most reads an analysis of type `type` may make over boot sector `b`.
std::uint64_t ReadBound(VolumeType type, const std::uint8_t* b) {
  const std::uint64_t bytesPerSector = Get16(b, 11);
  const std::uint64_t sectorsPerCluster = b[13];
  if (type == VT_FAT12 || type == VT_FAT16) {
    const std::uint64_t rootSectors = Get16(b, 17) * 32 / bytesPerSector;
    const std::uint64_t blocks =
        rootSectors == 0 ? 1 : (rootSectors + sectorsPerCluster - 1) / sectorsPerCluster;
    return kOwnReads + blocks;
  }
  if (type == VT_FAT32) {
    const std::uint64_t clusterBytes = bytesPerSector * sectorsPerCluster;
    std::uint64_t clusters = (kMaxDirectoryBytes + clusterBytes - 1) / clusterBytes;
    const std::uint64_t metadata = Get16(b, 14) + std::uint64_t{b[16]} * Get32(b, 36);
    const std::uint64_t total = Get32(b, 32);
    const std::uint64_t inVolume = total > metadata ? (total - metadata) / sectorsPerCluster : 1;
    if (inVolume < clusters) clusters = inVolume;
    if (clusters == 0) clusters = 1;
    return kOwnReads + 2 * clusters;
  }
  return kOwnReads;
}

// An ordinary counted outer object for aggregated clones.
class OuterObject : public IObject {
 public:
  IObject* QueryInterface(const char* name) override {
    if (name != nullptr && name[0] == '1') return this;
    return nullptr;
  }
  std::int32_t Release() override { return --count; }
  std::int32_t AddRef() override { return ++count; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "OuterObject"; }

  std::int32_t count = 0;
};

struct Results {
  VolumeType type;
  std::uint64_t totalSectors;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serialNumber;
  std::uint32_t firstDataSector;
  char label[33];
  bool operator==(const Results& other) const {
    return type == other.type && totalSectors == other.totalSectors &&
           sectorsPerCluster == other.sectorsPerCluster && serialNumber == other.serialNumber &&
           firstDataSector == other.firstDataSector && std::strcmp(label, other.label) == 0;
  }
};

Results ReadResults(IVolumeAnalyser* analyser) {
  Results r{};
  r.type = analyser->GetVolumeType();
  r.totalSectors = analyser->GetTotalSectors();
  r.sectorsPerCluster = analyser->GetSectorsPerCluster();
  r.serialNumber = analyser->GetSerialNumber();
  r.firstDataSector = analyser->GetFirstDataSector();
  const char* label = analyser->GetVolumeLabel();
  Check(label != nullptr);
  // The label field is 33 bytes and always NUL-terminated; a FAT name has
  // at most 11 characters.
  const std::size_t length = strnlen(label, sizeof r.label);
  Check(length <= 11);
  std::memcpy(r.label, label, length + 1);
  Check(!analyser->Reserved1() && !analyser->Reserved2() && analyser->Reserved3() == 0 &&
        analyser->Reserved4() == 0 && analyser->Reserved5());
  analyser->Reserved6(0x12345678);
  Check(analyser->Reserved7(0x12345678) == 0);
  Check(std::strcmp(analyser->GetClassName(), "CFatVolumeAnalyser") == 0);

  switch (r.type) {
    case VT_FAT12: case VT_FAT16: case VT_FAT32:
      break;
    case VT_BITLOCKER:
      Check(r.totalSectors == 0 && r.sectorsPerCluster == 0 && r.serialNumber == 0 &&
            r.label[0] == '\0');
      break;
    case VT_UDF:
      Check(r.totalSectors == 0 && r.sectorsPerCluster == 1 && r.serialNumber == 0 &&
            r.label[0] == '\0' && r.firstDataSector == 0);
      break;
    case VT_UNKNOWN:
      Check(r.totalSectors == 0 && r.sectorsPerCluster == 0 && r.serialNumber == 0 &&
            r.label[0] == '\0' && r.firstDataSector == 0);
      break;
    default:
      Fail();
  }
  Check(r.serialNumber >> 32 == 0);
  return r;
}

IVolumeAnalyser* AsAnalyser(IObject* object) { return static_cast<IVolumeAnalyser*>(object); }

void ExerciseClones(IVolumeAnalyser* analyser, const Results& expected, FuzzDevice& device) {
  const std::uint64_t readsBefore = device.reads;

  IObject* copy = analyser->Clone(nullptr);
  Check(copy != nullptr);
  Check(ReadResults(AsAnalyser(copy)) == expected);

  OuterObject outer;
  IObject* inner = AsAnalyser(copy)->Clone(&outer);
  Check(inner != nullptr);
  Check(inner->QueryInterface("1") == &outer);
  Check(ReadResults(AsAnalyser(inner)) == expected);
  IAggObject* side = kv::AsAggSide(inner->QueryInterface(nullptr));
  Check(side != nullptr);
  Check(side->AggAddRef() == 1);
  Check(side->AggQueryInterface("*IVolumeAnalyser") == inner);
  // A copy of the aggregate keeps the same outer object.
  IObject* again = side->AggClone(nullptr);
  Check(again != nullptr && again->QueryInterface("1") == &outer);
  Check(ReadResults(AsAnalyser(again)) == expected);
  Check(kv::AsAggSide(again->QueryInterface(nullptr))->AggRelease() == 0);
  Check(side->AggRelease() == 0);
  Check(outer.count == 0);

  Check(copy->Release() == 0);
  Check(device.reads == readsBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t options = data[1];
  std::uint64_t start = Get32(data, 2);
  if ((flags & 0x20) != 0) start |= std::uint64_t{0xFFFFFFFF} << 32;

  auto* module = static_cast<IFATFileSystemAnalyserModule*>(kv::GetModuleObject());
  Check(module != nullptr);
  FatAnalyserOptions chosen{};
  chosen.checkDates = options & 0x01;
  chosen.checkTimes = (options >> 1) & 0x01;
  module->SetOptions(&chosen);

  FuzzDevice device(data + kHeaderSize, size - kHeaderSize, start, flags, options >> 2);
  IVolumeAnalyser* analyser = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  Check(module->CreateVolumeAnalyser(&device, start, &analyser) == 0);
  Check(analyser != nullptr);

  const Results results = ReadResults(analyser);
  if (results.type != VT_UNKNOWN || device.bootRead) {
    // Only a read boot sector can give a type; the bound follows from it.
    Check(device.bootRead || results.type == VT_UNKNOWN);
    if (device.reads > ReadBound(results.type, device.boot)) Fail();
  } else {
    Check(device.reads <= 1);
  }
  Check(analyser->QueryInterface("IVolumeAnalyser") == analyser);
  // KV_FUZZ_VERBOSE=1 shows what each input gave (for replaying by hand).
  static const bool verbose = std::getenv("KV_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::printf("type %u total %llu spc %u serial %08llx first %u label \"%s\" reads %llu\n",
                static_cast<unsigned>(results.type),
                static_cast<unsigned long long>(results.totalSectors),
                results.sectorsPerCluster, static_cast<unsigned long long>(results.serialNumber),
                results.firstDataSector, results.label,
                static_cast<unsigned long long>(device.reads));

  ExerciseClones(analyser, results, device);
  Check(analyser->Release() == 0);
  return 0;
}
