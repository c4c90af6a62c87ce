// The frame shared by the sibling modules Error, Thread and KvCommon.
//
// Each sibling has one module object in static storage, uncounted, handed out
// by its GetModule. The module object answers its own interface names; names
// it does not answer itself it may pass to parts of the module (separate
// static objects with interfaces of their own, such as the Error module's
// IErrorBase), which the module class offers through QueryPart.
#pragma once

#include <atomic>

#include "IModule.h"
#include "MomObject.h"
#include "MomStackObject.h"

namespace kv {

// The library handle last passed to a sibling's GetModule, and its name.
class SiblingModuleBase {
 public:
  void StoreHandle(LibraryHandle handle) noexcept {
    handle_.store(handle, std::memory_order_relaxed);
  }
  LibraryHandle LoadedHandle() const noexcept { return handle_.load(std::memory_order_relaxed); }

  // No parts by default.
  IObject* QueryPart(const char*) noexcept { return nullptr; }
  // Called with every query and its answer; the answer may be replaced.
  IObject* AfterQuery(const char*, IObject* answer) noexcept { return answer; }

 private:
  std::atomic<LibraryHandle> handle_{nullptr};
};

}  // namespace kv

// The module object of a sibling: T implements its module interface, derives
// from kv::SiblingModuleBase and may hide QueryPart and AfterQuery.
template <class T>
class CSiblingModule final : public CMomStackObject<CMomObject<T>> {
  using Base = CMomStackObject<CMomObject<T>>;

 public:
  IObject* QueryInterface(const char* name) override {
    IObject* answer = Base::QueryInterface(name);
    if (answer == nullptr && name != nullptr) answer = this->QueryPart(name);
    return this->AfterQuery(name, answer);
  }
};

// One part of a sibling module: an uncounted object in static storage.
template <class T>
using CSiblingPart = CMomStackObject<CMomObject<T>>;
