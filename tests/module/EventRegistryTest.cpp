// The event registry: on the real module object through its last two table
// slots, and on an owner of the test's own to see every reference dropped
// when the owner is destroyed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "MomEventObject.h"
#include "Process.h"

namespace {

// A sink that counts the references taken on it. It is never freed by
// counting: the module's registry lives until the process ends, so sinks
// handed to it live in static storage with no destructor to run.
class CountingSink : public IObject {
 public:
  // `identity`: what this sink answers for "1"; itself when not given.
  constexpr CountingSink() = default;
  constexpr explicit CountingSink(IObject* identity, bool hasIdentity = true)
      : identity_(identity), hasIdentity_(hasIdentity), custom_(true) {}

  IObject* QueryInterface(const char* name) override {
    if (name == nullptr || std::strcmp(name, "1") != 0) return nullptr;
    if (!custom_) return this;
    return hasIdentity_ ? identity_ : nullptr;
  }
  std::int32_t Release() override {
    ++releases;
    return --references;
  }
  std::int32_t AddRef() override {
    ++addRefs;
    return ++references;
  }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "CountingSink"; }

  std::int32_t references = 0;
  std::int32_t addRefs = 0;
  std::int32_t releases = 0;

 private:
  IObject* identity_ = nullptr;
  bool hasIdentity_ = true;
  bool custom_ = false;
};

IFATFileSystemAnalyserModuleTable* RealModule() {
  const std::string file = (kv::test::ExecutableFolder() / "KvFATFileSystemAnalyser.dll").string();
  return static_cast<IFATFileSystemAnalyserModuleTable*>(kv::test::LoadModuleFile(file));
}

// Names are never removed from the module's registry, so every test uses
// names of its own.
class ModuleRegistry : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(module = RealModule(), nullptr); }

  std::uint32_t CountOf(const char* name) {
    std::uint32_t count = 0xDEADBEEF;
    module->GetEventSinks(name, &count);
    return count;
  }

  IFATFileSystemAnalyserModuleTable* module = nullptr;
};

CountingSink orderA, orderB;

TEST_F(ModuleRegistry, KeepsRegistrationOrderAndDuplicates) {
  module->AddEventSink("order", &orderA);
  module->AddEventSink("order", &orderB);
  module->AddEventSink("order", &orderA);
  std::uint32_t count = 0xDEADBEEF;
  IObject** sinks = module->GetEventSinks("order", &count);
  ASSERT_EQ(count, 3u);
  ASSERT_NE(sinks, nullptr);
  EXPECT_EQ(sinks[0], &orderA);
  EXPECT_EQ(sinks[1], &orderB);
  EXPECT_EQ(sinks[2], &orderA);
  // One reference per entry, nothing more kept.
  EXPECT_EQ(orderA.references, 2);
  EXPECT_EQ(orderB.references, 1);
}

CountingSink spreadX, spreadY;

TEST_F(ModuleRegistry, EachNameHasItsOwnListAndArraysStayPut) {
  module->AddEventSink("spread.two", &spreadY);
  module->AddEventSink("spread.one", &spreadX);
  std::uint32_t count = 0;
  IObject** one = module->GetEventSinks("spread.one", &count);
  // Registering under other names does not move this name's array.
  module->AddEventSink("spread.three", &spreadX);
  module->AddEventSink("spread.zero", &spreadY);
  EXPECT_EQ(module->GetEventSinks("spread.one", &count), one);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(one[0], &spreadX);
  ASSERT_EQ(CountOf("spread.two"), 1u);
  EXPECT_EQ(module->GetEventSinks("spread.two", &count)[0], &spreadY);
  ASSERT_EQ(CountOf("spread.three"), 1u);
  EXPECT_EQ(module->GetEventSinks("spread.three", &count)[0], &spreadX);
  EXPECT_EQ(spreadX.references, 2);
  EXPECT_EQ(spreadY.references, 2);
}

TEST_F(ModuleRegistry, NullSinkIsANullEntry) {
  module->AddEventSink("null.sink", nullptr);
  std::uint32_t count = 0xDEADBEEF;
  IObject** sinks = module->GetEventSinks("null.sink", &count);
  ASSERT_EQ(count, 1u);
  ASSERT_NE(sinks, nullptr);
  EXPECT_EQ(sinks[0], nullptr);
}

CountingSink target, redirecting(&target), faceless(nullptr, false);

TEST_F(ModuleRegistry, StoresTheSinksIdentity) {
  module->AddEventSink("identity", &redirecting);
  module->AddEventSink("identity", &faceless);
  std::uint32_t count = 0;
  IObject** sinks = module->GetEventSinks("identity", &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(sinks[0], &target);
  EXPECT_EQ(target.references, 1);
  EXPECT_EQ(redirecting.addRefs, 0);
  // No identity: a null entry, no reference taken on anything.
  EXPECT_EQ(sinks[1], nullptr);
  EXPECT_EQ(faceless.addRefs, 0);
}

CountingSink upper, lower, empty;

TEST_F(ModuleRegistry, NamesAreCaseSensitiveAndTheEmptyNameIsAKey) {
  module->AddEventSink("CaseName", &upper);
  module->AddEventSink("casename", &lower);
  module->AddEventSink("", &empty);
  std::uint32_t count = 0;
  ASSERT_EQ(CountOf("CaseName"), 1u);
  EXPECT_EQ(module->GetEventSinks("CaseName", &count)[0], &upper);
  ASSERT_EQ(CountOf("casename"), 1u);
  EXPECT_EQ(module->GetEventSinks("casename", &count)[0], &lower);
  ASSERT_EQ(CountOf(""), 1u);
  EXPECT_EQ(module->GetEventSinks("", &count)[0], &empty);
  EXPECT_EQ(CountOf("CASENAME"), 0u);
  EXPECT_EQ(CountOf("CaseNam"), 0u);
}

TEST_F(ModuleRegistry, UnknownNameWritesZeroAndGivesNull) {
  std::uint32_t count = 0xDEADBEEF;
  EXPECT_EQ(module->GetEventSinks("never registered", &count), nullptr);
  EXPECT_EQ(count, 0u);
}

CountingSink ignored;

TEST_F(ModuleRegistry, NullNameOrCountIsIgnored) {
  module->AddEventSink(nullptr, &ignored);
  EXPECT_EQ(ignored.addRefs, 0);
  EXPECT_EQ(ignored.references, 0);

  std::uint32_t count = 0xDEADBEEF;
  EXPECT_EQ(module->GetEventSinks(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(module->GetEventSinks(nullptr, nullptr), nullptr);
  module->AddEventSink("no.count", &ignored);
  EXPECT_EQ(module->GetEventSinks("no.count", nullptr), nullptr);
  ASSERT_EQ(CountOf("no.count"), 1u);
}

// An owner of the test's own, destroyed by its Release.
class CRegistryOwner : public IObject {
 public:
  static constexpr const char* kClassName = "CRegistryOwner";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<>();
  }
};

TEST(EventRegistryOwner, DestroyingTheOwnerDropsOneReferencePerEntry) {
  CountingSink a, b;
  auto* owner = new CMomEventObject<CRegistryOwner>();
  owner->AddEventSink("first", &a);
  owner->AddEventSink("first", &b);
  owner->AddEventSink("first", &a);
  owner->AddEventSink("second", &a);
  owner->AddEventSink("third", nullptr);
  EXPECT_EQ(a.references, 3);
  EXPECT_EQ(b.references, 1);

  EXPECT_EQ(owner->Release(), 0);  // count 0: the first Release destroys it
  EXPECT_EQ(a.references, 0);
  EXPECT_EQ(b.references, 0);
  EXPECT_EQ(a.releases, 3);
  EXPECT_EQ(b.releases, 1);
}

}  // namespace
