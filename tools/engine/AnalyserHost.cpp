#include "AnalyserHost.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "WideText.h"
#include <KvFatAnalyser.h>

#include "Bytes.h"
#include "FatBootFields.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fatprobe {

namespace {

using namespace fat;

std::string BootSectorLabel(const std::uint8_t* boot, bool fat32) {
  if (boot[fat32 ? kExtendedSignature32 : kExtendedSignature16] != kExtendedSignature) return {};
  return TrimmedLabel(std::string(
      reinterpret_cast<const char*>(boot + (fat32 ? kBootLabel32 : kBootLabel16)), kBootLabelBytes));
}

#if defined(_WIN32)

// The full path of `fileName` in the folder of fatprobe's own executable;
// empty when the system cannot tell where that is.
std::wstring BesideExecutable(const std::wstring& fileName) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // A path cut short to the buffer: try again with more room, up to the
    // longest path the system has.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash + 1) + fileName;
}

// Loads the library file `fileName` from fatprobe's own folder by its full
// path, never through the search order (current directory, PATH). Its
// own dependencies are looked for beside it and in the system folders.
LibraryHandle OpenLibraryFile(const std::string& folder, const std::string& fileName,
                              std::string& shownName, std::string& reason) {
  const std::wstring path = folder.empty() ? BesideExecutable(WideFromUtf8(fileName))
                                           : WideFromUtf8(folder + "\\" + fileName);
  if (path.empty()) {
    shownName = fileName;
    reason = "cannot tell the folder of fatprobe itself: " + SystemMessage(GetLastError());
    return nullptr;
  }
  shownName = Utf8FromWide(path);
  // The current directory is also taken out of the search for the
  // libraries the module loads by name.
  SetDllDirectoryW(L"");
  // A library that fails to load gives an error, never a message box.
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  DWORD code = library == nullptr ? GetLastError() : 0;
  if (library == nullptr && code == ERROR_INVALID_PARAMETER) {
    // A system without the safe search flags: the altered search order
    // still looks beside the library first, and the path is full.
    library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    code = library == nullptr ? GetLastError() : 0;
  }
  SetErrorMode(oldMode);
  if (library == nullptr) reason = SystemMessage(code);
  return reinterpret_cast<LibraryHandle>(library);
}

#else

// Opens the library file `fileName`. With a `folder`, by its full path
// there (a name with a slash is never searched for). Without one, by its
// full path beside fatprobe's own executable, as on Windows, then in the
// modules' private folder as installed beside bin/ (the folder fatprobe's
// RUNPATH names). Never by its bare name: the loader's search would put
// LD_LIBRARY_PATH before both, and anyone who sets it could plant a module.
LibraryHandle OpenLibraryFile(const std::string& folder, const std::string& fileName,
                              std::string& shownName, std::string& reason) {
  shownName = folder.empty() ? fileName : folder + "/" + fileName;
  std::vector<std::string> paths;
  if (folder.empty()) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      std::string own(self, static_cast<std::size_t>(length));
      own.erase(own.rfind('/') + 1);
      paths.push_back(own + fileName);
#if defined(KV_MODULE_FOLDER_FROM_BINDIR)
      paths.push_back(own + KV_MODULE_FOLDER_FROM_BINDIR + "/" + fileName);
#endif
    }
  } else {
    paths.push_back(shownName);
  }
  reason = "not found";
  for (const std::string& path : paths) {
    if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    const char* text = dlerror();
    reason = text != nullptr ? text : "not found";
  }
  return nullptr;
}

#endif

void* FindExport(LibraryHandle library, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

}  // namespace

bool AnalyserHost::Load(std::string& error, const std::string& folder) {
  const std::string fileName = std::string(kAnalyserModuleName) + ".dll";
  std::string shownName;
  std::string reason;
  LibraryHandle library = OpenLibraryFile(folder, fileName, shownName, reason);
  if (library == nullptr) {
    error = "cannot load " + shownName + ": " + reason;
    return false;
  }
  // The library stays loaded for the rest of the run: the module object
  // lives in it until the process ends.
  auto entry = reinterpret_cast<GetModuleEntry>(FindExport(library, kGetModuleExport));
  if (entry == nullptr) {
    error = shownName + " has no " + kGetModuleExport + " export";
    return false;
  }
  IModule* module = entry(library);
  IObject* answer =
      module != nullptr ? module->QueryInterface("IFATFileSystemAnalyserModule") : nullptr;
  if (answer == nullptr) {
    error = shownName + " gives no IFATFileSystemAnalyserModule";
    return false;
  }
  module_ = static_cast<IFATFileSystemAnalyserModule*>(answer);
  return true;
}

void AnalyserHost::SetChecks(bool checkDates, bool checkTimes) {
  FatAnalyserOptions options = *module_->GetOptions();
  options.checkDates = checkDates ? 1 : 0;
  options.checkTimes = checkTimes ? 1 : 0;
  module_->SetOptions(&options);
}

VolumeFacts AnalyserHost::Analyse(IStorageDevice& device, std::uint64_t start) {
  VolumeFacts facts;
  facts.start = start;
  facts.deviceSectorSize = device.GetSectorSize();
  facts.bytesPerSector = facts.deviceSectorSize;
  // A module that answers 0 without writing the out-pointer leaves it null.
  IVolumeAnalyser* analyser = nullptr;
  const std::int32_t status = module_->CreateVolumeAnalyser(&device, start, &analyser);
  if (status != 0 || analyser == nullptr) {
    facts.error = status != 0 ? "the module failed (status " + std::to_string(status) + ")"
                              : "the module answered 0 but gave no analyser";
    return facts;
  }
  facts.created = true;
  facts.type = analyser->GetVolumeType();
  facts.totalSectors = analyser->GetTotalSectors();
  if (const char* label = analyser->GetVolumeLabel(); label != nullptr) {
    // The label field holds 33 bytes; never read beyond them.
    std::size_t length = 0;
    while (length < 32 && label[length] != '\0') ++length;
    facts.label.assign(label, length);
  }
  facts.sectorsPerCluster = analyser->GetSectorsPerCluster();
  facts.serialNumber = analyser->GetSerialNumber();
  facts.moduleFirstDataSector = analyser->GetFirstDataSector();
  facts.firstDataSector = facts.moduleFirstDataSector;
  analyser->Release();

  if (IsFatType(facts.type) && facts.deviceSectorSize != 0) {
    // Sizes of a FAT volume are in its own sectors (bytes per sector at
    // offset 11 of its boot sector), which the classification has checked.
    // Its first data sector is counted here in the same sectors, whatever
    // the size of the device's sectors.
    std::vector<std::uint8_t> boot(std::max<std::uint32_t>(facts.deviceSectorSize, 512));
    if (device.ReadSectors(boot.data(), start, 1, facts.deviceSectorSize) >= 0) {
      const Areas areas = AreasOf(boot.data());
      if (areas.bytesPerSector != 0) {
        facts.bytesPerSector = areas.bytesPerSector;
        facts.reservedSectors = areas.reservedSectors;
        facts.hiddenSectors = Get32(boot.data(), kHiddenSectors);
        facts.firstDataSector = areas.FirstDataSector();
        const bool fat32 = facts.type == VolumeType::VT_FAT32;
        if (fat32) facts.backupBootSector = Get16(boot.data(), kBackupBootSector);
        facts.bootSectorLabel = BootSectorLabel(boot.data(), fat32);
      }
    }
  }
  return facts;
}

std::string TrimmedLabel(std::string label) {
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  return label == "NO NAME" ? std::string() : label;
}

const char* VolumeTypeName(VolumeType type) noexcept {
  switch (type) {
    case VolumeType::VT_FAT12:
      return "FAT12";
    case VolumeType::VT_FAT16:
      return "FAT16";
    case VolumeType::VT_FAT32:
      return "FAT32";
    case VolumeType::VT_BITLOCKER:
      return "BitLocker";
    case VolumeType::VT_UDF:
      return "UDF";
    default:
      return "unknown";
  }
}

}  // namespace fatprobe
