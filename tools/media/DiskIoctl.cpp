#include "DiskIoctl.h"

#if defined(_WIN32)

#include <algorithm>
#include <iterator>

#include "Bytes.h"

namespace fatprobe {

namespace {

// A device control code: device type, access, function and buffering
// method packed into 32 bits.
constexpr DWORD ControlCode(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr DWORD kDeviceDisk = 0x07;
constexpr DWORD kDeviceMassStorage = 0x2D;
constexpr DWORD kMethodBuffered = 0;
constexpr DWORD kAnyAccess = 0;
constexpr DWORD kReadAccess = 1;

constexpr DWORD kDiskGetLengthInfo = ControlCode(kDeviceDisk, 0x17, kMethodBuffered, kReadAccess);
constexpr DWORD kDiskGetDriveGeometryEx =
    ControlCode(kDeviceDisk, 0x28, kMethodBuffered, kAnyAccess);
constexpr DWORD kStorageQueryProperty =
    ControlCode(kDeviceMassStorage, 0x500, kMethodBuffered, kAnyAccess);
static_assert(kDiskGetLengthInfo == 0x0007405C);
static_assert(kDiskGetDriveGeometryEx == 0x000700A0);
static_assert(kStorageQueryProperty == 0x002D1400);

// The length answer: one signed 64-bit byte count.
constexpr std::size_t kLengthBytes = 0;      // i64
constexpr std::size_t kLengthAnswerSize = 8;

// The extended geometry answer: the basic geometry (cylinders i64, media
// type u32, tracks per cylinder u32, sectors per track u32, bytes per
// sector u32), then the disk size, then variable data we do not read.
constexpr std::size_t kGeometryBytesPerSector = 20;  // u32
constexpr std::size_t kGeometryDiskSize = 24;        // i64, bytes
constexpr std::size_t kGeometryAnswerSize = 32;

// The property query: property id u32, query type u32, one byte of
// parameters, padded to 12 bytes.
constexpr std::size_t kQueryPropertyId = 0;  // u32
constexpr std::size_t kQueryType = 4;        // u32
constexpr std::size_t kQuerySize = 12;
constexpr std::uint32_t kAccessAlignmentProperty = 6;
constexpr std::uint32_t kStandardQuery = 0;

// The alignment descriptor: version u32, size u32, bytes per cache line
// u32, cache-line offset u32, bytes per logical sector u32, bytes per
// physical sector u32, sector offset u32.
constexpr std::size_t kAlignmentSize = 4;             // u32, bytes filled in
constexpr std::size_t kAlignmentLogicalSector = 16;   // u32
constexpr std::size_t kAlignmentPhysicalSector = 20;  // u32
constexpr std::size_t kAlignmentAnswerSize = 28;

// Runs one control into `answer`; the number of bytes it filled, or 0.
DWORD Control(HANDLE handle, DWORD code, const void* query, DWORD querySize, std::uint8_t* answer,
              DWORD answerSize) {
  DWORD got = 0;
  if (!DeviceIoControl(handle, code, const_cast<void*>(query), querySize, answer, answerSize, &got,
                       nullptr))
    return 0;
  return got;
}

}  // namespace

RawDeviceFacts AskRawDevice(HANDLE handle) {
  RawDeviceFacts facts;
  // The answers are read at byte offsets; room beyond the fixed part is
  // for the variable data some drivers append.
  alignas(8) std::uint8_t answer[512] = {};

  if (Control(handle, kDiskGetLengthInfo, nullptr, 0, answer, sizeof answer) >= kLengthAnswerSize)
    facts.lengthBytes = Get64(answer, kLengthBytes);
  else
    facts.lengthError = GetLastError();

  std::fill(std::begin(answer), std::end(answer), 0);
  if (Control(handle, kDiskGetDriveGeometryEx, nullptr, 0, answer, sizeof answer) >=
      kGeometryAnswerSize) {
    facts.diskBytes = Get64(answer, kGeometryDiskSize);
    facts.geometrySectorBytes = Get32(answer, kGeometryBytesPerSector);
  }

  alignas(8) std::uint8_t query[kQuerySize] = {};
  Put32(query, kQueryPropertyId, kAccessAlignmentProperty);
  Put32(query, kQueryType, kStandardQuery);
  std::fill(std::begin(answer), std::end(answer), 0);
  const DWORD got =
      Control(handle, kStorageQueryProperty, query, sizeof query, answer, sizeof answer);
  if (got >= kAlignmentAnswerSize && Get32(answer, kAlignmentSize) >= kAlignmentAnswerSize) {
    facts.logicalSectorBytes = Get32(answer, kAlignmentLogicalSector);
    facts.physicalSectorBytes = Get32(answer, kAlignmentPhysicalSector);
  }
  return facts;
}

}  // namespace fatprobe

#endif
