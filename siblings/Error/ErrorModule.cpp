// The sibling module "Error": a log that hands out memory for error records,
// keeps the records it is given in order, and lets hosts read them back.
//
// Record memory belongs to the log: AllocateRecord gives out blocks aligned
// for any object, ClearRecords frees every block and forgets every record,
// and whatever is left is freed when the library is unloaded. The records
// themselves are never destroyed as objects: a record is an uncounted object
// built by its poster, whose destruction has nothing to undo. All calls take
// the log's one mutex, so posters and readers may run on any thread.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "ModuleEntry.h"
#include "SiblingContracts.h"
#include "SiblingModule.h"

namespace {

constexpr std::align_val_t kRecordAlignment{alignof(std::max_align_t)};

class ErrorLogState {
 public:
  ErrorLogState() = default;
  ErrorLogState(const ErrorLogState&) = delete;
  ErrorLogState& operator=(const ErrorLogState&) = delete;
  ~ErrorLogState() { Clear(); }

  void* Allocate(std::uint32_t size) noexcept {
    if (size == 0) return nullptr;
    void* block = ::operator new(size, kRecordAlignment, std::nothrow);
    if (block == nullptr) return nullptr;
    try {
      std::lock_guard<std::mutex> guard(mutex_);
      blocks_.push_back(block);
    } catch (...) {
      ::operator delete(block, kRecordAlignment);
      return nullptr;
    }
    return block;
  }

  std::int32_t Add(IErrorObject* record) noexcept {
    if (record == nullptr) return -1;
    try {
      std::lock_guard<std::mutex> guard(mutex_);
      records_.push_back(record);
    } catch (...) {
      return -1;  // out of memory: the record is not kept; its block still is
    }
    return 0;
  }

  std::uint32_t Count() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::uint32_t>(records_.size());
  }

  IErrorObject* At(std::uint32_t index) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    return index < records_.size() ? records_[index] : nullptr;
  }

  void Clear() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
    for (void* block : blocks_) ::operator delete(block, kRecordAlignment);
    blocks_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<void*> blocks_;
  std::vector<IErrorObject*> records_;
};

ErrorLogState logState;

class CErrorLog : public IErrorLog {
 public:
  static constexpr const char* kClassName = "CErrorLog";
  // A literal: the type's own name is the public header's IKvErrorLog.
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    static constexpr kv::InterfaceNameFn kNames[] = {[]() noexcept { return KVFAT_NAME_ERROR_LOG; }};
    return kNames;
  }

  std::int32_t AddError(IErrorObject* record) override { return logState.Add(record); }
  std::uint32_t GetErrorCount() override { return logState.Count(); }
  void* AllocateRecord(std::uint32_t size) override { return logState.Allocate(size); }
};

CSiblingPart<CErrorLog> errorLog;

class CErrorBase : public IErrorBase {
 public:
  static constexpr const char* kClassName = "CErrorBase";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IErrorBase>();
  }

  IErrorLog* GetErrorLog() override { return &errorLog; }
};

CSiblingPart<CErrorBase> errorBase;

class CErrorRecords : public IErrorRecords {
 public:
  static constexpr const char* kClassName = "CErrorRecords";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IErrorRecords>();
  }

  std::uint32_t GetRecordCount() override { return logState.Count(); }
  IErrorObject* GetRecord(std::uint32_t index) override { return logState.At(index); }
  void ClearRecords() override { logState.Clear(); }
};

CSiblingPart<CErrorRecords> errorRecords;

class CErrorModule : public IModule, public kv::SiblingModuleBase {
 public:
  static constexpr const char* kClassName = "CErrorModule";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IModule>();
  }

  const char* GetModuleName() override { return "Error"; }
  LibraryHandle GetLibraryHandle() override { return LoadedHandle(); }

  // "IErrorBase" and "IErrorRecords" are answered by the module's parts.
  IObject* QueryPart(const char* name) noexcept {
    if (IObject* part = errorBase.QueryInterface(name)) return part;
    return errorRecords.QueryInterface(name);
  }
};

CSiblingModule<CErrorModule> errorModule;

}  // namespace

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle handle) {
  errorModule.StoreHandle(handle);
  return &errorModule;
}
