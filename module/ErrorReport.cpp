// Posting error records to the Error module. The module is loaded at the
// first report and kept for the process's life, null or not; its IErrorBase
// is kept once it has answered; the log is asked anew at every use.
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <typeinfo>

#include "ErrorObject.h"
#include "ModuleLoader.h"
#include "MomNew.h"
#include "MomStackObject.h"
#include "ErrorReport.h"
#include "SiblingContracts.h"

namespace kv {

namespace {

using PostedRecord = CMomStackObject<CMomCloneObject<CDefaultErrorObject>>;

std::atomic<IErrorBase*> errorBase{nullptr};

}  // namespace

IErrorLog* FindErrorLog() {
  // One-time: concurrent first reports wait for the load and see one result.
  static IModule* const errorModule = LoadModule("Error");
  if (errorModule == nullptr) return nullptr;
  IErrorBase* base = errorBase.load(std::memory_order_acquire);
  if (base == nullptr) {
    // A null answer is not final: the next report asks again.
    base = static_cast<IErrorBase*>(errorModule->QueryInterface(InterfaceName<IErrorBase>()));
    if (base != nullptr) errorBase.store(base, std::memory_order_release);
  }
  return base != nullptr ? base->GetErrorLog() : nullptr;
}

std::int32_t PostError(std::int32_t code, const char* message, std::uint32_t line,
                       IModule* reportingModule) noexcept {
  try {
    IErrorLog* log = FindErrorLog();
    if (log == nullptr) return code;
    IErrorLog* allocator = FindErrorLog();
    if (allocator == nullptr) return code;
    void* memory = allocator->AllocateRecord(static_cast<std::uint32_t>(sizeof(PostedRecord)));
    // No room, or room the record cannot live in: nothing is built or added.
    if (memory == nullptr ||
        reinterpret_cast<std::uintptr_t>(memory) % alignof(PostedRecord) != 0)
      return code;
    auto* record = new (memory) PostedRecord(code, message);
    record->SetOrigin(kMomNewSourceFile, line, reportingModule);
    log->AddError(record);
  } catch (...) {
    // Reporting never fails its caller.
  }
  return code;
}

std::int32_t PostException(const std::exception& caught, IModule* reportingModule) noexcept {
  char message[CErrorObject::kMessageSize];
  FormatReadableTypeName(typeid(caught), "class", message, sizeof message);
  return PostError(kErrorStdException, message, kLineStdException, reportingModule);
}

}  // namespace kv
