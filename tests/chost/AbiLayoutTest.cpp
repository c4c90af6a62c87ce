// The binary contract with hosts and siblings built by other compilers, as
// the compiler actually laid it out: the slot of every operation in its
// table, no destructor in any interface, and the sizes that cross the
// boundary. Slots are read from pointers to virtual members, which the
// Itanium ABI (GCC, Clang, MinGW) encodes as 1 + the byte offset in the table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ErrorObject.h"
#include "FatModule.h"
#include "FatVolumeAnalyser.h"
#include "IFATFileSystemAnalyserModule.h"
#include "IStorageDevice.h"
#include "IVolumeAnalyser.h"
#include "MomAggObject.h"
#include "MomNew.h"
#include "MomStackObject.h"
#include "SiblingContracts.h"

namespace {

template <class Member>
long SlotOf(Member member) {
  struct Encoded {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } encoded;
  static_assert(sizeof(Member) == sizeof(Encoded));
  std::memcpy(&encoded, &member, sizeof encoded);
  if ((encoded.pointer & 1) == 0 || encoded.adjustment != 0) return -1;  // not a plain virtual
  return static_cast<long>((encoded.pointer - 1) / sizeof(void*));
}

struct SlotRow {
  const char* name;
  long slot;
  long expected;
};

#define KV_SLOT(Interface, Operation, expected) \
  SlotRow { #Interface "::" #Operation, SlotOf(&Interface::Operation), expected }

TEST(AbiLayout, EveryOperationSitsInItsSlot) {
  const SlotRow rows[] = {
      KV_SLOT(IObject, QueryInterface, 0),
      KV_SLOT(IObject, Release, 1),
      KV_SLOT(IObject, AddRef, 2),
      KV_SLOT(IObject, Clone, 3),
      KV_SLOT(IObject, GetClassName, 4),
      // The module object's twelve operations, through the host's view.
      KV_SLOT(IFATFileSystemAnalyserModuleTable, QueryInterface, 0),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, GetClassName, 4),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, GetModuleName, 5),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, GetLibraryHandle, 6),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, CreateVolumeAnalyser, 7),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, GetOptions, 8),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, SetOptions, 9),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, AddEventSink, 10),
      KV_SLOT(IFATFileSystemAnalyserModuleTable, GetEventSinks, 11),
      // The module class puts the registry behind the interface's ten.
      KV_SLOT(CFatModuleObject, AddEventSink, 10),
      KV_SLOT(CFatModuleObject, GetEventSinks, 11),
      KV_SLOT(IVolumeAnalyser, GetVolumeType, 5),
      KV_SLOT(IVolumeAnalyser, GetTotalSectors, 6),
      KV_SLOT(IVolumeAnalyser, GetVolumeLabel, 7),
      KV_SLOT(IVolumeAnalyser, GetSectorsPerCluster, 8),
      KV_SLOT(IVolumeAnalyser, GetSerialNumber, 9),
      KV_SLOT(IVolumeAnalyser, Reserved1, 10),
      KV_SLOT(IVolumeAnalyser, Reserved2, 11),
      KV_SLOT(IVolumeAnalyser, Reserved3, 12),
      KV_SLOT(IVolumeAnalyser, Reserved4, 13),
      KV_SLOT(IVolumeAnalyser, Reserved5, 14),
      KV_SLOT(IVolumeAnalyser, GetFirstDataSector, 15),
      KV_SLOT(IVolumeAnalyser, Reserved6, 16),
      KV_SLOT(IVolumeAnalyser, Reserved7, 17),
      KV_SLOT(IErrorObject, GetMessageText, 5),
      KV_SLOT(IErrorObject, GetCode, 6),
      KV_SLOT(IErrorObject, GetSourceFile, 7),
      KV_SLOT(IErrorObject, GetAux2, 8),
      KV_SLOT(IErrorObject, GetAux1, 9),
      KV_SLOT(IErrorObject, GetLine, 10),
      KV_SLOT(IErrorObject, GetAux3, 11),
      KV_SLOT(IErrorObject, GetReportingModule, 12),
      KV_SLOT(IStorageDevice, ReadSectors, 5),
      KV_SLOT(IStorageDevice, ReservedOperation, 6),
      KV_SLOT(IStorageDevice, GetSectorSize, 7),
      KV_SLOT(IErrorBase, GetErrorLog, 5),
      KV_SLOT(IErrorLog, AddError, 5),
      KV_SLOT(IErrorLog, AllocateRecord, 7),
      KV_SLOT(IThreadBase, GetGlobalLock, 5),
      KV_SLOT(ILockObject, Lock, 5),
      KV_SLOT(ILockObject, Unlock, 6),
      KV_SLOT(IErrorRecords, GetRecordCount, 5),
      KV_SLOT(IErrorRecords, GetRecord, 6),
      KV_SLOT(IErrorRecords, ClearRecords, 7),
      KV_SLOT(IAggObject, AggQueryInterface, 0),
      KV_SLOT(IAggObject, AggClone, 1),
      KV_SLOT(IAggObject, AggRelease, 2),
      KV_SLOT(IAggObject, AggAddRef, 3),
  };
  for (const SlotRow& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

TEST(AbiLayout, NoInterfaceHasADestructorInItsTable) {
  EXPECT_FALSE(std::has_virtual_destructor_v<IObject>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IAggObject>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IVolumeAnalyser>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IErrorObject>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IFATFileSystemAnalyserModuleTable>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IStorageDevice>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IErrorLog>);
  EXPECT_FALSE(std::has_virtual_destructor_v<IThreadBase>);
  EXPECT_FALSE(std::has_virtual_destructor_v<CDefaultErrorObject>);
  // The analyser's destructor comes after the interface's last operation.
  EXPECT_TRUE(std::has_virtual_destructor_v<CFatVolumeAnalyser>);
}

TEST(AbiLayout, SizesThatCrossTheBoundary) {
  EXPECT_EQ(sizeof(FatAnalyserOptions), 8u);
  EXPECT_EQ(sizeof(VolumeType), 4u);
  EXPECT_EQ(sizeof(bool), 1u);
  EXPECT_EQ(sizeof(LibraryHandle), sizeof(void*));
  // Every object of the system starts with its table pointer alone: one
  // chain of single inheritance, so all interfaces share the address.
  using Analyser = CMomCloneObject<CFatVolumeAnalyser>;
  alignas(Analyser) unsigned char room[sizeof(Analyser)];
  auto* analyser = reinterpret_cast<Analyser*>(room);
  EXPECT_EQ(static_cast<void*>(static_cast<IVolumeAnalyser*>(analyser)),
            static_cast<void*>(static_cast<IObject*>(analyser)));
}

TEST(AbiLayout, PostedRecordSizeIsWhatTheLogIsAskedFor) {
  // The posted record: table pointer, 512 message bytes, code, source file,
  // three auxiliary words and the line, the reporting module, and the count.
  using PostedRecord = CMomStackObject<CMomCloneObject<CDefaultErrorObject>>;
#if defined(__i386__)
  EXPECT_EQ(sizeof(PostedRecord), 548u);
#elif defined(__x86_64__)
  EXPECT_EQ(sizeof(PostedRecord), 568u);
#endif
}

}  // namespace
