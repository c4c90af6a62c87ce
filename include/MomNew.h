// Construction through functors under a guarded invocation, and cloning.
//
// Every counted object is built the same way:
//   1. a ConstructFunction that allocates and constructs one wrapper from
//      given arguments is held by a Functor handle;
//   2. a FunctorBindObject takes a copy of it and references to the caller's
//      arguments, held by a Functor<R()> handle; the first handle is dropped;
//   3. SafeInvoke calls the bound functor; an exception becomes an error
//      record posted to the Error module and a null result;
//   4. the bound handle is destroyed before the creating call returns.
// A Functor handle owns its functor object; a bind object owns its target
// but only refers to its arguments, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "ErrorObject.h"
#include "IModule.h"
#include "MomAggObject.h"
#include "MomObject.h"

namespace kv {

// The source file that the guarded invocation's records name.
// An array, not a pointer to a literal: one object with one address in the
// whole library, since PE linkers do not merge equal literals across files.
inline constexpr char kMomNewSourceFile[] = "include/MomNew.h";
inline constexpr std::uint32_t kLineStdException = 53;
inline constexpr std::uint32_t kLineUnknownException = 61;

}  // namespace kv

class FunctorObjectBase {
 public:
  virtual ~FunctorObjectBase() = default;
  virtual bool IsEqual(const FunctorObjectBase* other) const = 0;
  virtual FunctorObjectBase* Copy() const = 0;
};

template <class Signature>
class FunctorObject;

template <class R, class... A>
class FunctorObject<R(A...)> : public FunctorObjectBase {
 public:
  virtual R Invoke(const A&... args) const = 0;
  FunctorObject* Copy() const override = 0;
};

template <class Signature>
class Functor;

// A handle that owns one functor object.
template <class R, class... A>
class Functor<R(A...)> {
 public:
  Functor() noexcept = default;
  explicit Functor(FunctorObject<R(A...)>* object) noexcept : object_(object) {}
  Functor(const Functor& other) : object_(other.object_ ? other.object_->Copy() : nullptr) {}
  Functor(Functor&& other) noexcept : object_(std::move(other.object_)) {}
  Functor& operator=(Functor other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  R operator()(const A&... args) const { return object_->Invoke(args...); }
  const FunctorObject<R(A...)>* get() const noexcept { return object_.get(); }
  void reset() noexcept { object_.reset(); }

 private:
  std::unique_ptr<FunctorObject<R(A...)>> object_;
};

// Allocates the object that R points to and constructs it from the arguments.
template <class Signature>
class ConstructFunction;

template <class R, class... A>
class ConstructFunction<R(A...)> : public FunctorObject<R(A...)> {
 public:
  R Invoke(const A&... args) const override { return new std::remove_pointer_t<R>(args...); }
  bool IsEqual(const FunctorObjectBase* other) const override {
    return dynamic_cast<const ConstructFunction*>(other) != nullptr;
  }
  ConstructFunction* Copy() const override { return new ConstructFunction(*this); }
};

template <class Bound, class Target, std::size_t N>
class FunctorBindObject;

// A functor without arguments that calls its target with N referenced
// arguments. The arguments are not owned and are not compared by IsEqual.
template <class R, class... A, std::size_t N>
class FunctorBindObject<Functor<R()>, Functor<R(A...)>, N> : public FunctorObject<R()> {
  static_assert(N == sizeof...(A), "one bound reference per argument");

 public:
  FunctorBindObject(const Functor<R(A...)>& target, const A&... args)
      : target_(target), args_(args...) {}

  R Invoke() const override {
    return std::apply([this](const A&... args) { return target_(args...); }, args_);
  }
  bool IsEqual(const FunctorObjectBase* other) const override {
    const auto* same = dynamic_cast<const FunctorBindObject*>(other);
    if (same == nullptr) return false;
    if (target_.get() == nullptr || same->target_.get() == nullptr)
      return target_.get() == same->target_.get();
    return target_.get()->IsEqual(same->target_.get());
  }
  FunctorBindObject* Copy() const override { return new FunctorBindObject(*this); }

 private:
  Functor<R(A...)> target_;
  std::tuple<const A&...> args_;
};

// Calls `f`; a thrown exception is posted as an error record naming the
// module object and gives null. This is the one place where a throw during
// construction turns into a result.
template <class R>
R SafeInvoke(const Functor<R()>& f) {
  R result = nullptr;
  try {
    result = f();
  } catch (const std::exception& caught) {
    kv::PostException(caught, kv::GetModuleObject());
  } catch (...) {
    kv::PostError(kv::kErrorUnknownException, "EUE_UNKNOWNEXCEPT", kv::kLineUnknownException,
                  kv::GetModuleObject());
  }
  return result;
}

namespace kv {

// The building sequence: construct R from `args` through a bound
// construction functor under SafeInvoke. A failure to allocate the functors
// themselves is not caught here and passes to the caller.
template <class R, class... A>
R BuildObject(const A&... args) {
  Functor<R(A...)> construct(new ConstructFunction<R(A...)>());
  Functor<R()> bound(
      new FunctorBindObject<Functor<R()>, Functor<R(A...)>, sizeof...(A)>(construct, args...));
  construct.reset();
  return SafeInvoke(bound);
}

}  // namespace kv

template <class T>
class CMomCloneObject;

// A counted object that can copy itself. Clone with a null outer object gives
// an independent counted copy; with an outer object it gives a copy
// aggregated into it. Either copy starts with count 0.
template <class T>
class CMomCloneObject : public CMomObject<T> {
 public:
  template <class... A>
  explicit CMomCloneObject(const A&... args) : CMomObject<T>(args...) {}
  CMomCloneObject(const CMomCloneObject& source) : CMomObject<T>(source) {}

  std::int32_t Release() override { return kv::ReleaseAs(this, this->count_); }
  // A failure to allocate the functors themselves must not cross the
  // library boundary into a host built by another compiler: no copy.
  IObject* Clone(IObject* outer) override {
    try {
      return CreateClone(outer);
    } catch (...) {
      return nullptr;
    }
  }

  virtual IObject* CreateClone(IObject* outer);
};

// An aggregated object that can copy itself through IAggObject.
template <class T>
class CMomCloneObject<CMomAggObject<T>> : public CMomAggObject<T> {
 public:
  CMomCloneObject(IObject* const& outer, const T& source) : CMomAggObject<T>(outer, source) {}
  CMomCloneObject(const CMomCloneObject& source) : CMomAggObject<T>(source) {}

  std::int32_t AggRelease() override { return kv::ReleaseAs(this, this->count_); }
  IObject* AggClone(IObject* outer) override {
    try {
      CMomCloneObject* copy = outer == nullptr
                                  ? kv::BuildObject<CMomCloneObject*>(*this)
                                  : kv::BuildObject<CMomCloneObject*>(outer, *this);
      return copy != nullptr ? static_cast<IObject*>(static_cast<T*>(copy)) : nullptr;
    } catch (...) {
      return nullptr;  // functor allocation failed; nothing crosses the boundary
    }
  }
};

template <class T>
IObject* CMomCloneObject<T>::CreateClone(IObject* outer) {
  if (outer == nullptr) {
    CMomCloneObject* copy = kv::BuildObject<CMomCloneObject*>(*this);
    return copy != nullptr ? static_cast<IObject*>(static_cast<T*>(copy)) : nullptr;
  }
  auto* copy = kv::BuildObject<CMomCloneObject<CMomAggObject<T>>*>(outer, *this);
  return copy != nullptr ? static_cast<IObject*>(static_cast<T*>(copy)) : nullptr;
}
