/* KvFatAnalyser.h: the binary interface of the FAT volume analyser module.
 *
 * The module is the library KvFATFileSystemAnalyser.dll (the same file name
 * on Linux). A host loads it, looks up its one export "GetModule", calls it
 * with the library's handle and receives the module object. Through the
 * module object it creates volume analysers: given the host's storage device
 * and a sector number, an analyser says what lies there (a FAT12, FAT16 or
 * FAT32 file system, a BitLocker volume, a UDF volume, or nothing known).
 *
 * Objects are reached through interfaces. Each interface is a table of
 * operations that begins with the five of IObject; the others follow in the
 * order declared here, which is the contract. The header has two views of
 * the same tables:
 *   C++ (C++11 and later; GCC, Clang, MSVC): abstract classes whose virtual
 *       functions are the table's slots.
 *   C (C99 and later; GCC and Clang): for each interface I, a struct I whose
 *       first member lpVtbl points at a struct IVtbl of function pointers,
 *       each taking the object as its first argument. On 32-bit Windows the
 *       table entries use the thiscall convention, which only GCC and Clang
 *       can declare in C (KVFAT_METHOD below); MSVC's C compiler cannot.
 *
 * Interface names. QueryInterface takes the interface's name as a string:
 * "IFATFileSystemAnalyserModule", "IFileSystemModule", "IModule",
 * "IVolumeAnalyser" (the KVFAT_NAME_ macros below). One leading '*' is
 * ignored; a name starting with '1' asks for the object itself. The answer
 * is borrowed: no reference is taken, so do not Release it.
 *
 * Ownership and counts. The module object lives in static storage until the
 * process ends: AddRef and Release on it answer 0 and change nothing. An
 * analyser made by CreateVolumeAnalyser belongs to the caller; it starts
 * with count 0 (no reference is added for the caller), and the first
 * Release that takes its count to 0 or below destroys it. So call Release
 * exactly once for an analyser you never AddRef'd.
 *
 * Windows programs may include the whole <windows.h> first. The volume
 * types are scoped (C++) or prefixed (C), so they never meet OLE's
 * VT_UNKNOWN; user32's GetClassName macro may rename IObject's operation,
 * and it does so in this header and in the host's code alike.
 */
#ifndef KVFAT_ANALYSER_H
#define KVFAT_ANALYSER_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

/* The library file, its export and the interface names. */
#define KVFAT_MODULE_FILE "KvFATFileSystemAnalyser.dll"
#define KVFAT_GET_MODULE_EXPORT "GetModule"
#define KVFAT_NAME_FAT_MODULE "IFATFileSystemAnalyserModule"
#define KVFAT_NAME_FILE_SYSTEM_MODULE "IFileSystemModule"
#define KVFAT_NAME_MODULE "IModule"
#define KVFAT_NAME_VOLUME_ANALYSER "IVolumeAnalyser"

/* Calling conventions: the export is cdecl; table entries are thiscall on
 * 32-bit Windows (what C++ member functions use there). */
#if defined(_WIN32)
#define KVFAT_CDECL __cdecl
#else
#define KVFAT_CDECL
#endif

#if !defined(__cplusplus) && (defined(_M_IX86) || (defined(_WIN32) && defined(__i386__)))
#if defined(__GNUC__) || defined(__clang__)
#define KVFAT_METHOD __attribute__((thiscall))
#define KVFAT_THISCALL_ENTRIES 1
#else
#error "The C view of KvFatAnalyser.h needs GCC or Clang on 32-bit Windows (thiscall entries)"
#endif
#else
#define KVFAT_METHOD
#define KVFAT_THISCALL_ENTRIES 0
#endif

/* Whether GetClassName stands renamed by a macro (user32 in <windows.h>). */
#if defined(_WIN32) && !defined(GetClassName)
#define KVFAT_CLASSNAME_PLAIN 1
#else
#define KVFAT_CLASSNAME_PLAIN 0
#endif

#ifdef __cplusplus

/* Pointer-sized library handle, as the platform's loader gives it. */
typedef void* LibraryHandle;

/* Codes of what lies at a sector. */
enum class VolumeType : std::uint32_t {
  VT_FAT12 = 1,
  VT_FAT16 = 2,
  VT_FAT32 = 3,
  VT_BITLOCKER = 8,
  VT_UDF = 9,
  VT_UNKNOWN = 255
};

/* The module's options, 8 bytes, all zero when the module object is made. */
struct FatAnalyserOptions {
  std::uint8_t checkDates; /* non-zero: directory entry dates are checked */
  std::uint8_t checkTimes; /* non-zero: directory entry times are checked */
  std::uint8_t unused[6];  /* stored and handed back unchanged */
};
static_assert(sizeof(FatAnalyserOptions) == 8, "the options record is 8 bytes");

/* The root of every object. */
struct IObject {
  /* The object seen through the interface named, or null; borrowed. */
  virtual IObject* QueryInterface(const char* name) = 0;
  /* Drops a reference; the count after it (0 when the object went). */
  virtual std::int32_t Release() = 0;
  /* Adds a reference; the count after it. */
  virtual std::int32_t AddRef() = 0;
  /* A new copy with count 0, owned by the caller, or null when the object
   * cannot be copied. `outer` is null for a plain copy. */
  virtual IObject* Clone(IObject* outer) = 0;
  /* The implementing class's name; static text. */
  virtual const char* GetClassName() = 0;
#if KVFAT_CLASSNAME_PLAIN
  /* <windows.h> included after this header renames calls of GetClassName;
   * these reach the same operation. */
  const char* GetClassNameA() { return GetClassName(); }
  const char* GetClassNameW() { return GetClassName(); }
#endif
};

/* The host's storage device. The module calls only ReadSectors and
 * GetSectorSize, never the object operations, and uses the device only
 * while an analyser is being created. */
struct IStorageDevice : IObject {
  /* Reads `sectorCount` sectors of `sectorSize` bytes from `firstSector`
   * (absolute on the device) into `buffer`, which holds sectorCount *
   * sectorSize bytes. Negative: failure, the buffer is ignored. */
  virtual std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount, std::uint32_t sectorSize) = 0;
  /* A slot the module never calls. */
  virtual std::int32_t ReservedOperation() = 0;
  /* Bytes per sector. Asked anew before each read; 0 means the device
   * cannot be read and gives an unknown volume. */
  virtual std::uint32_t GetSectorSize() = 0;
};

/* What the analyser found at its sector; read as often as wanted. */
struct IVolumeAnalyser : IObject {
  virtual VolumeType GetVolumeType() = 0;
  /* Sectors of the volume; 0 when unknown. */
  virtual std::uint64_t GetTotalSectors() = 0;
  /* The volume label from the root directory ("" when none); text owned by
   * the analyser, valid until it is destroyed. Never null. */
  virtual const char* GetVolumeLabel() = 0;
  virtual std::uint32_t GetSectorsPerCluster() = 0;
  virtual std::uint64_t GetSerialNumber() = 0;
  virtual bool Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual std::uint64_t Reserved3() = 0;
  virtual std::uint64_t Reserved4() = 0;
  virtual bool Reserved5() = 0;
  /* Counted from the volume's first sector, not from the device's start. */
  virtual std::uint32_t GetFirstDataSector() = 0;
  virtual void Reserved6(std::uint32_t value) = 0;
  virtual std::uint32_t Reserved7(std::uint32_t value) = 0;
};

/* Every module object. */
struct IModule : IObject {
  /* The module's name (static text). */
  virtual const char* GetModuleName() = 0;
  /* The handle last passed to GetModule. */
  virtual LibraryHandle GetLibraryHandle() = 0;
};

struct IFileSystemModule : IModule {
  /* Creates the analyser of the volume expected at `start` on `device`:
   * 0 with a new analyser (count 0, owned by the caller) in *out, or -1
   * with null in *out. An unreadable or unknown volume still gives 0 and
   * VT_UNKNOWN. The device is not kept. */
  virtual std::int32_t CreateVolumeAnalyser(IStorageDevice* device, std::uint64_t start,
                                            IVolumeAnalyser** out) = 0;
};

struct IFATFileSystemAnalyserModule : IFileSystemModule {
  /* The record inside the module object, not a copy. */
  virtual FatAnalyserOptions* GetOptions() = 0;
  /* Copies all eight bytes; do not call it while analysers are created. */
  virtual void SetOptions(const FatAnalyserOptions* options) = 0;
};

/* The module object's last two slots, a registry of named lists of event
 * sinks. No interface name stands for them: cast the module pointer. */
struct IFATFileSystemAnalyserModuleTable : IFATFileSystemAnalyserModule {
  /* Stores `sink` (a reference is taken) in the list called `name`. */
  virtual void AddEventSink(const char* name, IObject* sink) = 0;
  /* The list called `name` and its length in *count; borrowed; null and 0
   * when there is none. */
  virtual IObject** GetEventSinks(const char* name, std::uint32_t* count) = 0;
};

/* Every interface is one table pointer, so all of an object's interfaces
 * share its address. */
static_assert(sizeof(IObject) == sizeof(void*), "an interface is one table pointer");
static_assert(sizeof(IFATFileSystemAnalyserModuleTable) == sizeof(void*),
              "an interface is one table pointer");

/* The export: GetModule(handle) gives the module object, or null. */
typedef IModule*(KVFAT_CDECL* GetModuleEntry)(LibraryHandle handle);
static const char* const kGetModuleExport = KVFAT_GET_MODULE_EXPORT;

#else /* C */

/* GCC's pedantic mode calls thiscall on a plain function pointer unusual;
 * here it is the point. */
#if defined(__GNUC__) && !defined(__clang__) && KVFAT_THISCALL_ENTRIES
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif

typedef void* LibraryHandle;

typedef uint32_t VolumeType;
enum {
  KV_VT_FAT12 = 1,
  KV_VT_FAT16 = 2,
  KV_VT_FAT32 = 3,
  KV_VT_BITLOCKER = 8,
  KV_VT_UDF = 9,
  KV_VT_UNKNOWN = 255
};

typedef struct FatAnalyserOptions {
  uint8_t checkDates;
  uint8_t checkTimes;
  uint8_t unused[6];
} FatAnalyserOptions;

typedef struct IObject { const struct IObjectVtbl* lpVtbl; } IObject;
typedef struct IStorageDevice { const struct IStorageDeviceVtbl* lpVtbl; } IStorageDevice;
typedef struct IVolumeAnalyser { const struct IVolumeAnalyserVtbl* lpVtbl; } IVolumeAnalyser;
typedef struct IModule { const struct IModuleVtbl* lpVtbl; } IModule;
typedef struct IFileSystemModule { const struct IFileSystemModuleVtbl* lpVtbl; } IFileSystemModule;
typedef struct IFATFileSystemAnalyserModule {
  const struct IFATFileSystemAnalyserModuleVtbl* lpVtbl;
} IFATFileSystemAnalyserModule;

/* GetClassName's entry: when <windows.h> comes after this header, its macro
 * renames the host's uses, so the entry answers to all three spellings. */
#if KVFAT_CLASSNAME_PLAIN
#define KVFAT_CLASSNAME_SLOT(Self)                                \
  __extension__ union {                                           \
    const char*(KVFAT_METHOD* GetClassName)(Self * self);         \
    const char*(KVFAT_METHOD* GetClassNameA)(Self * self);        \
    const char*(KVFAT_METHOD* GetClassNameW)(Self * self);        \
  };
#else
#define KVFAT_CLASSNAME_SLOT(Self) const char*(KVFAT_METHOD* GetClassName)(Self * self);
#endif

/* Slots 0 to 4 of every table, with `Self` as the object's type. */
#define KVFAT_OBJECT_SLOTS(Self)                                           \
  IObject*(KVFAT_METHOD* QueryInterface)(Self * self, const char* name);   \
  int32_t(KVFAT_METHOD* Release)(Self * self);                             \
  int32_t(KVFAT_METHOD* AddRef)(Self * self);                              \
  IObject*(KVFAT_METHOD* Clone)(Self * self, IObject * outer);             \
  KVFAT_CLASSNAME_SLOT(Self)

#define KVFAT_MODULE_SLOTS(Self)                                  \
  KVFAT_OBJECT_SLOTS(Self)                                        \
  const char*(KVFAT_METHOD* GetModuleName)(Self * self);          \
  LibraryHandle(KVFAT_METHOD* GetLibraryHandle)(Self * self);

#define KVFAT_FILE_SYSTEM_MODULE_SLOTS(Self)                                              \
  KVFAT_MODULE_SLOTS(Self)                                                                \
  int32_t(KVFAT_METHOD* CreateVolumeAnalyser)(Self * self, IStorageDevice * device,       \
                                              uint64_t start, IVolumeAnalyser * *out);

struct IObjectVtbl {
  KVFAT_OBJECT_SLOTS(IObject)
};

struct IStorageDeviceVtbl {
  KVFAT_OBJECT_SLOTS(IStorageDevice)
  int32_t(KVFAT_METHOD* ReadSectors)(IStorageDevice* self, uint8_t* buffer, uint64_t firstSector,
                                     uint64_t sectorCount, uint32_t sectorSize);
  int32_t(KVFAT_METHOD* ReservedOperation)(IStorageDevice* self);
  uint32_t(KVFAT_METHOD* GetSectorSize)(IStorageDevice* self);
};

struct IVolumeAnalyserVtbl {
  KVFAT_OBJECT_SLOTS(IVolumeAnalyser)
  VolumeType(KVFAT_METHOD* GetVolumeType)(IVolumeAnalyser* self);
  uint64_t(KVFAT_METHOD* GetTotalSectors)(IVolumeAnalyser* self);
  const char*(KVFAT_METHOD* GetVolumeLabel)(IVolumeAnalyser* self);
  uint32_t(KVFAT_METHOD* GetSectorsPerCluster)(IVolumeAnalyser* self);
  uint64_t(KVFAT_METHOD* GetSerialNumber)(IVolumeAnalyser* self);
  bool(KVFAT_METHOD* Reserved1)(IVolumeAnalyser* self);
  bool(KVFAT_METHOD* Reserved2)(IVolumeAnalyser* self);
  uint64_t(KVFAT_METHOD* Reserved3)(IVolumeAnalyser* self);
  uint64_t(KVFAT_METHOD* Reserved4)(IVolumeAnalyser* self);
  bool(KVFAT_METHOD* Reserved5)(IVolumeAnalyser* self);
  uint32_t(KVFAT_METHOD* GetFirstDataSector)(IVolumeAnalyser* self);
  void(KVFAT_METHOD* Reserved6)(IVolumeAnalyser* self, uint32_t value);
  uint32_t(KVFAT_METHOD* Reserved7)(IVolumeAnalyser* self, uint32_t value);
};

struct IModuleVtbl {
  KVFAT_MODULE_SLOTS(IModule)
};

struct IFileSystemModuleVtbl {
  KVFAT_FILE_SYSTEM_MODULE_SLOTS(IFileSystemModule)
};

/* The module object's whole table, the event-sink registry included. */
struct IFATFileSystemAnalyserModuleVtbl {
  KVFAT_FILE_SYSTEM_MODULE_SLOTS(IFATFileSystemAnalyserModule)
  FatAnalyserOptions*(KVFAT_METHOD* GetOptions)(IFATFileSystemAnalyserModule* self);
  void(KVFAT_METHOD* SetOptions)(IFATFileSystemAnalyserModule* self,
                                 const FatAnalyserOptions* options);
  void(KVFAT_METHOD* AddEventSink)(IFATFileSystemAnalyserModule* self, const char* name,
                                   IObject* sink);
  IObject**(KVFAT_METHOD* GetEventSinks)(IFATFileSystemAnalyserModule* self, const char* name,
                                         uint32_t* count);
};

typedef IModule*(KVFAT_CDECL* GetModuleEntry)(LibraryHandle handle);

/* Layout checks that C99 can make: a negative array size fails the build. */
typedef char KvFatOptionsAreEightBytes[sizeof(FatAnalyserOptions) == 8 ? 1 : -1];
typedef char KvFatObjectTableHasFiveSlots[sizeof(struct IObjectVtbl) == 5 * sizeof(void (*)(void))
                                              ? 1
                                              : -1];
typedef char KvFatAnalyserTableHasEighteenSlots
    [sizeof(struct IVolumeAnalyserVtbl) == 18 * sizeof(void (*)(void)) ? 1 : -1];
typedef char KvFatModuleTableHasTwelveSlots
    [sizeof(struct IFATFileSystemAnalyserModuleVtbl) == 12 * sizeof(void (*)(void)) ? 1 : -1];

#if defined(__GNUC__) && !defined(__clang__) && KVFAT_THISCALL_ENTRIES
#pragma GCC diagnostic pop
#endif

#endif /* __cplusplus */

#endif /* KVFAT_ANALYSER_H */
