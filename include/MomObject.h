// The object contract shared by the host, this module and its siblings.
//
// Every object is reached through interfaces that derive, in one chain, from
// IObject. Interfaces are abstract structs declared at global scope with no
// destructor: their vtables hold exactly their operations, in order, because
// a host built by another compiler calls them by slot.
//
// Implementation classes (CFatVolumeAnalyser, CDefaultErrorObject, the module
// class) implement their interface's own operations and say which interface
// names they answer; the CMom wrapper templates supply the object contract:
//
//   CMomObject<T>       the atomic count, the name query, GetClassName;
//                       Clone gives null.
//   CMomCloneObject<T>  a working Clone (MomNew.h).
//   CMomAggObject<T>    delegation to an outer object (MomAggObject.h).
//   CMomStackObject<T>  uncounted AddRef/Release (MomStackObject.h).
//
// A new object starts with count 0 and is handed over without a reference:
// the first Release that takes the count to 0 or below destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "KvFatAnalyser.h"
#include "ReadableTypeName.h"

// Empty marker base carried by every wrapper instance.
struct __MomObjectFlag {};

namespace kv {

using InterfaceNameFn = const char* (*)();

// The name under which interface I is asked for, derived once per process
// from the readable type name ("struct IVolumeAnalyser" -> "IVolumeAnalyser").
// Every interface of the system is declared as a struct. The function-local
// static makes the first fill safe against two threads querying at once.
template <class I>
const char* InterfaceName() noexcept {
  static const char* const name = [] {
    static char buffer[256];
    char readable[320];
    FormatReadableTypeName(typeid(I), "struct", readable, sizeof readable);
    DeriveInterfaceName(readable, buffer);
    return static_cast<const char*>(buffer);
  }();
  return name;
}

// The name rule of QueryInterface for an ordinary object: null gives null,
// one leading '*' is skipped, a leading '1' asks for identity, otherwise the
// rest must equal one of the listed names exactly.
inline IObject* AnswerQuery(IObject* self, const char* name,
                            std::span<const InterfaceNameFn> names) noexcept {
  if (name == nullptr) return nullptr;
  if (*name == '*') ++name;
  if (*name == '1') return self;
  for (InterfaceNameFn listed : names) {
    if (std::strcmp(name, listed()) == 0) return self;
  }
  return nullptr;
}

// Shared decrement rule: the value this thread's own decrement produced
// decides. acq_rel so that every earlier use of the object happens before its
// destruction on whichever thread drops the last reference.
inline std::int32_t DropReference(std::atomic<std::int32_t>& count, bool& destroy) noexcept {
  const std::int32_t after = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  destroy = after <= 0;
  return destroy ? 0 : after;
}

// Increment needs no ordering: a caller can only add a reference to an
// object it already holds.
inline std::int32_t TakeReference(std::atomic<std::int32_t>& count) noexcept {
  return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The Release of every counted wrapper: drops one reference from `count` and,
// when that was the last, deletes `self` as its own most-derived type Self.
// The error record and module classes have no virtual destructor by
// contract, so each wrapper passes itself as the type it is.
template <class Self>
std::int32_t ReleaseAs(Self* self, std::atomic<std::int32_t>& count) {
  bool destroy = false;
  const std::int32_t result = DropReference(count, destroy);
  if (destroy) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete self;
#pragma GCC diagnostic pop
  }
  return result;
}

// The name list of a class that answers interfaces I...: one static table
// per list, in the order given, walked by AnswerQuery.
template <class... I>
inline constexpr InterfaceNameFn kInterfaceNameTable[] = {&InterfaceName<I>...};

template <class... I>
constexpr std::span<const InterfaceNameFn> InterfaceNames() noexcept {
  if constexpr (sizeof...(I) == 0) {
    return {};
  } else {
    return kInterfaceNameTable<I...>;
  }
}

}  // namespace kv

// Reference counting, the name query and the class name for implementation
// class T. T provides `static std::span<const kv::InterfaceNameFn>
// InterfaceNames()` (usually `return kv::InterfaceNames<IA, IB>();`) and
// `static constexpr const char* kClassName`.
template <class T>
class CMomObject : public T, public __MomObjectFlag {
 public:
  template <class... A>
  explicit CMomObject(const A&... args) : T(args...) {}
  // Copies are made from the T part alone, by the clone path (MomNew.h).
  CMomObject(const CMomObject&) = delete;
  CMomObject& operator=(const CMomObject&) = delete;

  IObject* QueryInterface(const char* name) override {
    return kv::AnswerQuery(this, name, T::InterfaceNames());
  }
  std::int32_t Release() override { return kv::ReleaseAs(this, count_); }
  std::int32_t AddRef() override { return kv::TakeReference(count_); }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return T::kClassName; }

  // For tests and diagnostics: the count as it stands.
  std::int32_t CurrentCount() const noexcept { return count_.load(std::memory_order_relaxed); }

 protected:
  std::atomic<std::int32_t> count_{0};
};
