// Aggregation: an inner object made part of an outer object.
//
// The inner object's ordinary interface takes its identity, counting and
// cloning from the outer object; the holder of the aggregate controls the
// inner object itself through IAggObject, reached by asking the ordinary
// interface with a null name. The outer object is held without a reference
// and must outlive every use of the inner object's ordinary interface. Only
// AggRelease destroys the aggregate.
#pragma once

#include <cstdint>
#include <cstring>

#include "MomObject.h"

// A root interface of its own; its order differs from IObject's.
struct IAggObject {
  virtual IObject* AggQueryInterface(const char* name) = 0;
  virtual IObject* AggClone(IObject* outer) = 0;
  virtual std::int32_t AggRelease() = 0;
  virtual std::int32_t AggAddRef() = 0;
};

namespace kv {

// IAggObject sides are handed out through IObject* results (a null-name
// query); these two casts are the only place that reinterprets them.
inline IObject* AsObjectPointer(IAggObject* side) noexcept {
  return reinterpret_cast<IObject*>(side);
}
inline IAggObject* AsAggSide(IObject* pointer) noexcept {
  return reinterpret_cast<IAggObject*>(pointer);
}

}  // namespace kv

template <class T>
class CMomAggObject : public CMomObject<T>, public IAggObject {
 public:
  // A copy of `source`'s T part aggregated into `outer`.
  CMomAggObject(IObject* outer, const T& source) : CMomObject<T>(source), outer_(outer) {}
  // A copy that keeps the source's outer object.
  CMomAggObject(const CMomAggObject& source)
      : CMomObject<T>(static_cast<const T&>(source)), IAggObject(), outer_(source.outer_) {}
  CMomAggObject& operator=(const CMomAggObject&) = delete;

  IObject* QueryInterface(const char* name) override {
    if (name == nullptr) return kv::AsObjectPointer(this);
    return outer_->QueryInterface(name);
  }
  std::int32_t Release() override { return outer_->Release(); }
  std::int32_t AddRef() override { return outer_->AddRef(); }
  IObject* Clone(IObject* outer) override { return outer_->Clone(outer); }

  IObject* AggQueryInterface(const char* name) override {
    if (name == nullptr) return nullptr;
    if (*name == '*') return AnswerAlone(name);
    IObject* outer_side = outer_->QueryInterface(nullptr);
    if (outer_side != nullptr) return kv::AsAggSide(outer_side)->AggQueryInterface(name);
    // The inner object answers for '*' + name; a name too long for the
    // 256-byte buffer cannot be an interface name of the system.
    char starred[256];
    const std::size_t length = std::strlen(name);
    if (length > sizeof starred - 2) return nullptr;
    starred[0] = '*';
    std::memcpy(starred + 1, name, length + 1);
    return AnswerAlone(starred);
  }
  IObject* AggClone(IObject*) override { return nullptr; }
  std::int32_t AggRelease() override { return kv::ReleaseAs(this, this->count_); }
  std::int32_t AggAddRef() override { return kv::TakeReference(this->count_); }

  IObject* Outer() const noexcept { return outer_; }

 protected:
  IObject* AnswerAlone(const char* name) {
    return kv::AnswerQuery(static_cast<IObject*>(static_cast<T*>(this)), name, T::InterfaceNames());
  }

 private:
  IObject* outer_;
};
