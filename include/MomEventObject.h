// A registry of event sinks: named lists of objects that callers register
// and look up again by name. The registry owns its keys, its arrays and one
// reference per non-null entry; destroying the owner releases each entry once,
// unless the owner abandoned them first (AbandonSinks: an owner destroyed as
// the process ends, when the sinks' code may already be gone). It takes no
// lock: callers serialise registrations and look-ups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MomObject.h"

namespace kv {

// One registry entry: null, or one reference on the object it points to.
// Its layout is a bare IObject* so that a list is a contiguous IObject* array.
class SinkEntry {
 public:
  explicit SinkEntry(IObject* object) noexcept : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  SinkEntry(SinkEntry&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  SinkEntry& operator=(SinkEntry&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  SinkEntry(const SinkEntry&) = delete;
  SinkEntry& operator=(const SinkEntry&) = delete;
  ~SinkEntry() {
    if (object_ != nullptr) object_->Release();
  }

  // Forgets the object without releasing it: its reference is never given back.
  void Abandon() noexcept { object_ = nullptr; }

 private:
  IObject* object_;
};
static_assert(sizeof(SinkEntry) == sizeof(IObject*));

}  // namespace kv

template <class T>
class CMomEventObject : public CMomObject<T> {
 public:
  template <class... A>
  explicit CMomEventObject(const A&... args) : CMomObject<T>(args...) {}

  std::int32_t Release() override { return kv::ReleaseAs(this, this->count_); }

  // Appends the sink's identity (its answer to "1") to the list of `name`.
  // A null name is a caller's slip and is ignored. Out of memory leaves the
  // stored entries as they were and drops the registration.
  virtual void AddEventSink(const char* name, IObject* sink) {
    if (name == nullptr) return;
    try {
      std::vector<kv::SinkEntry>& list = sinks_[std::string(name)];
      IObject* identity = sink != nullptr ? sink->QueryInterface("1") : nullptr;
      list.emplace_back(identity);
    } catch (...) {
      // Nothing may leave the module; the registration is simply not made.
    }
  }

  // The first entry of `name`'s list and its length, or null and 0. The
  // array stays valid until the next AddEventSink under the same name.
  virtual IObject** GetEventSinks(const char* name, std::uint32_t* count) {
    // A null name or count is a caller's slip: 0 where it can be written,
    // and no list.
    if (name == nullptr || count == nullptr) {
      if (count != nullptr) *count = 0;
      return nullptr;
    }
    const auto found = FindList(name);
    if (found == sinks_.end() || found->second.empty()) {
      *count = 0;
      // A name with no entries cannot happen after a successful AddEventSink.
      return nullptr;
    }
    *count = static_cast<std::uint32_t>(found->second.size());
    return reinterpret_cast<IObject**>(found->second.data());
  }

  ~CMomEventObject() { sinks_.clear(); }

 protected:
  // Empties the registry without calling into any sink: the references it
  // holds are never given back, and no sink is asked for anything.
  void AbandonSinks() noexcept {
    for (auto& [name, list] : sinks_)
      for (kv::SinkEntry& entry : list) entry.Abandon();
    sinks_.clear();
  }

 private:
  // Lookup without building a std::string; keys compare as unsigned bytes,
  // shorter first where one is a prefix of the other (std::string's order).
  typename std::map<std::string, std::vector<kv::SinkEntry>, std::less<>>::iterator FindList(
      const char* name) {
    return sinks_.find(std::string_view(name));
  }

  std::map<std::string, std::vector<kv::SinkEntry>, std::less<>> sinks_;
};
