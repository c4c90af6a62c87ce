// The object contract: the name rule, counting and destruction, class names,
// interface names and the readable type names they are derived from.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "FatModule.h"
#include "MomStackObject.h"
#include "ObjectProbes.h"
#include "RecordingDevice.h"

namespace kvtest::deep {
// Used only as a type whose name is derived; it is never instantiated, so its inherited functions
// need no bodies.
struct IProbeInterface : IObject {};
// Declared with `class`, the counterpart to the `struct` above, so that both keywords occur with a
// nested namespace.
class Holder {};
}  // namespace kvtest::deep

namespace {

using kv::test::CProbeAnalyser;
using kv::test::RecordingDevice;
using Analyser = CMomCloneObject<CFatVolumeAnalyser>;
using ProbeAnalyser = CMomCloneObject<CProbeAnalyser>;

// A device without bytes: every read fails and the analyser is VT_UNKNOWN,
// which is all the contract tests need.
RecordingDevice& EmptyDevice() {
  // Static, so the device outlives every analyser that holds a pointer to it. It is shared by the
  // tests here, and its recorded reads add up across them.
  static RecordingDevice device({});
  return device;
}

// `answers` tells whether the query must give the object itself; otherwise it must give null.
struct NameCase {
  const char* label;
  const char* name;
  bool answers;
};
// Must stay in the namespace of NameCase, where GoogleTest looks it up, so that a failure shows
// the label and not raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class AnalyserNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(AnalyserNameRule, AnswersOnlyItsNameAndIdentity) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  Analyser analyser(device, start);
  // QueryInterface returns an IObject pointer, so the expected address is brought to the same type
  // before the comparison.
  IObject* self = static_cast<IVolumeAnalyser*>(&analyser);
  IObject* answer = analyser.QueryInterface(GetParam().name);
  EXPECT_EQ(answer, GetParam().answers ? self : nullptr);
}

// After one optional star, identity needs only a leading "1", so "1xyz" answers; an interface name
// must match whole and in case. "**IVolumeAnalyser" fails because only the first star is dropped,
// and a lone star leaves an empty name.
INSTANTIATE_TEST_SUITE_P(
    Names, AnalyserNameRule,
    ::testing::Values(NameCase{"Exact", "IVolumeAnalyser", true},
                      NameCase{"OneStar", "*IVolumeAnalyser", true},
                      NameCase{"Identity", "1", true},
                      NameCase{"IdentityWithTail", "1xyz", true},
                      NameCase{"StarIdentity", "*1", true},
                      NameCase{"LowerCase", "ivolumeanalyser", false},
                      NameCase{"OneMoreChar", "IVolumeAnalyserX", false},
                      NameCase{"Prefix", "IVolumeAnalyse", false},
                      NameCase{"TwoStars", "**IVolumeAnalyser", false},
                      NameCase{"RootName", "IObject", false},
                      NameCase{"AggName", "IAggObject", false},
                      NameCase{"OtherInterface", "IErrorObject", false},
                      NameCase{"Empty", "", false}, NameCase{"LoneStar", "*", false},
                      NameCase{"Null", nullptr, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ObjectContract, QueriesNeverChangeTheCount) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  auto* analyser = new ProbeAnalyser(device, start);
  CProbeAnalyser::destroyed = 0;
  // Mixes names that answer with names that do not, since neither kind may add a reference. A
  // caller that wants to keep the result has to call AddRef itself.
  for (const char* name : {"IVolumeAnalyser", "*IVolumeAnalyser", "1", "IObject", "", "*"})
    analyser->QueryInterface(name);
  analyser->QueryInterface(nullptr);
  EXPECT_EQ(analyser->CurrentCount(), 0);
  // From a count of 0 this pair goes to 1 and back to 0. Had a query counted, AddRef would answer
  // more than 1 and the object would survive the release.
  EXPECT_EQ(analyser->AddRef(), 1);
  EXPECT_EQ(analyser->Release(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
}

// `result` is what the step's call must return; `destroyedAfter` is the running total of
// destructions once it has run, not the number this step caused.
struct CountingStep {
  enum Op { kAddRef, kRelease } op;
  std::int32_t result;
  int destroyedAfter;
};

// The last step, and no earlier one, has to destroy the object: a step after that would use freed
// memory, and a list that stops sooner would leak it.
struct CountingCase {
  const char* label;
  std::vector<CountingStep> steps;
};
void PrintTo(const CountingCase& c, std::ostream* os) { *os << c.label; }

class CountingSequence : public ::testing::TestWithParam<CountingCase> {};

// Each step's result, and whether the object was destroyed by exactly that
// step and no earlier one.
TEST_P(CountingSequence, DestroysAtTheReleaseThatReachesZero) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  auto* analyser = new ProbeAnalyser(device, start);
  // Reset after construction, so the counter covers just this object.
  CProbeAnalyser::destroyed = 0;
  int index = 0;
  for (const CountingStep& step : GetParam().steps) {
    // Adds the step's index to any failure message inside the loop, as the same checks run for
    // every step.
    SCOPED_TRACE(index++);
    const std::int32_t result =
        step.op == CountingStep::kAddRef ? analyser->AddRef() : analyser->Release();
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(CProbeAnalyser::destroyed, step.destroyedAfter);
  }
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
}

// Release answers 0 and destroys both from count 0, as in the first case, and from count 1, as in
// the second. With two references the releases answer 1 and then 0, and only the second destroys.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CountingSequence,
    ::testing::Values(
        CountingCase{"Release", {{CountingStep::kRelease, 0, 1}}},
        CountingCase{"AddRefRelease",
                     {{CountingStep::kAddRef, 1, 0}, {CountingStep::kRelease, 0, 1}}},
        CountingCase{"TwoAddRefsTwoReleases",
                     {{CountingStep::kAddRef, 1, 0},
                      {CountingStep::kAddRef, 2, 0},
                      {CountingStep::kRelease, 1, 0},
                      {CountingStep::kRelease, 0, 1}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ObjectContract, ACopyStartsItsOwnCountAtZero) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  auto* source = new ProbeAnalyser(device, start);
  // Raises the source to 2, so a copied count would show: the copy's first Release would then
  // answer 1 and not 0.
  source->AddRef();
  source->AddRef();
  IObject* copy = source->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  CProbeAnalyser::destroyed = 0;
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  // The source still stands at 2 after the copy has gone, so its two releases give 1 and 0.
  EXPECT_EQ(source->Release(), 1);
  EXPECT_EQ(source->Release(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 2);
}

TEST(ObjectContract, ClassNameIsTheImplementationsWhateverTheWrapper) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  // The same implementation in four wrappings: plain, cloneable, uncounted and, below, aggregated.
  // The first three are locals and must not be released down to zero.
  CMomObject<CFatVolumeAnalyser> plain(device, start);
  Analyser cloneable(device, start);
  CMomStackObject<Analyser> stacked(device, start);
  kv::test::FakeOuter outer;
  IObject* aggregated = cloneable.Clone(&outer);
  ASSERT_NE(aggregated, nullptr);

  // The casts bring different wrapper types to one pointer type, which the braced list needs to
  // deduce its element type.
  for (IObject* object : {static_cast<IObject*>(static_cast<IVolumeAnalyser*>(&plain)),
                          static_cast<IObject*>(static_cast<IVolumeAnalyser*>(&cloneable)),
                          static_cast<IObject*>(static_cast<IVolumeAnalyser*>(&stacked)),
                          aggregated})
    EXPECT_STREQ(object->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_TRUE(outer.Untouched());  // the class name is never asked of the outer object
  // The aggregate is on the heap with its own count at 0, so this one call on its own side
  // destroys it.
  kv::test::AggSideOf(aggregated)->AggRelease();

  const std::int32_t code = 5;
  const char* const text = "x";
  CMomCloneObject<CDefaultErrorObject> record(code, text);
  EXPECT_STREQ(record.GetClassName(), "CDefaultErrorObject");
  EXPECT_STREQ(kv::GetModuleObject()->GetClassName(), "CFATFileSystemAnalyserModule");
}

TEST(ObjectContract, OnlyCloneObjectsClone) {
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  CMomObject<CFatVolumeAnalyser> plain(device, start);
  // A wrapper without cloning answers null, with or without an outer object, so callers have to
  // check the result of Clone.
  EXPECT_EQ(plain.Clone(nullptr), nullptr);
  kv::test::FakeOuter outer;
  EXPECT_EQ(plain.Clone(&outer), nullptr);
  EXPECT_EQ(kv::GetModuleObject()->Clone(nullptr), nullptr);
  EXPECT_EQ(kv::GetModuleObject()->Clone(&outer), nullptr);
  // The refusal comes without counting on or cloning the outer object that was offered.
  EXPECT_TRUE(outer.Untouched());
}

TEST(ObjectContract, TheModuleAnswersItsThreeNames) {
  IModule* module = kv::GetModuleObject();
  // Three interface names lead to one address; the starred name and "1" follow the same rule as
  // for analysers.
  for (const char* name : {"IFATFileSystemAnalyserModule", "IFileSystemModule", "IModule",
                           "*IModule", "1"})
    EXPECT_EQ(module->QueryInterface(name), module) << name;
  // The root interface is not answered by name, and a shortened or lower-case name does not match.
  for (const char* name : {"IObject", "IVolumeAnalyser", "IModul", "imodule"})
    EXPECT_EQ(module->QueryInterface(name), nullptr) << name;
}

TEST(ObjectContract, StackObjectsAreNotCounted) {
  IModule* module = kv::GetModuleObject();
  // Each round releases once more than it adds, so a real count would fall below zero; an
  // uncounted object answers 0 throughout.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(module->AddRef(), 0);
    EXPECT_EQ(module->Release(), 0);
    EXPECT_EQ(module->Release(), 0);
  }
  // The module still works after being "released" more often than counted.
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
  // Starts as an invalid, non-null pointer, so the call has to overwrite it before anything below
  // may use it.
  IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  // 0 means success here. ASSERT ends the test on any other answer, before `out` is dereferenced.
  ASSERT_EQ(fat->CreateVolumeAnalyser(&EmptyDevice(), 0, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetVolumeType(), VT_UNKNOWN);
  // The analyser is handed out with count 0, so a single Release destroys it.
  EXPECT_EQ(out->Release(), 0);

  // An uncounted analyser: Release never destroys it; its clone is counted.
  IStorageDevice* device = &EmptyDevice();
  const std::uint64_t start = 0;
  CProbeAnalyser::destroyed = 0;
  {
    CMomStackObject<ProbeAnalyser> stacked(device, start);
    EXPECT_EQ(stacked.AddRef(), 0);
    EXPECT_EQ(stacked.Release(), 0);
    EXPECT_EQ(stacked.Release(), 0);
    EXPECT_EQ(CProbeAnalyser::destroyed, 0);
    EXPECT_EQ(stacked.GetVolumeType(), VT_UNKNOWN);
    // The clone does not inherit the uncounted behaviour: AddRef gives 1, and Release gives 0 and
    // destroys it. That is the first of the two destructions counted here.
    IObject* copy = stacked.Clone(nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->AddRef(), 1);
    EXPECT_EQ(copy->Release(), 0);
    EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  }
  EXPECT_EQ(CProbeAnalyser::destroyed, 2);  // the stack object at the end of its scope
}

TEST(InterfaceNames, AreTheDeclaredNamesOfGlobalInterfaces) {
  // The names come out without the `struct` or `class` keyword, and for a global type without any
  // qualification.
  EXPECT_STREQ(kv::InterfaceName<IVolumeAnalyser>(), "IVolumeAnalyser");
  EXPECT_STREQ(kv::InterfaceName<IErrorBase>(), "IErrorBase");
  EXPECT_STREQ(kv::InterfaceName<IThreadBase>(), "IThreadBase");
  EXPECT_STREQ(kv::InterfaceName<IFATFileSystemAnalyserModule>(), "IFATFileSystemAnalyserModule");
  EXPECT_STREQ(kv::InterfaceName<IFileSystemModule>(), "IFileSystemModule");
  EXPECT_STREQ(kv::InterfaceName<IModule>(), "IModule");
  EXPECT_STREQ(kv::InterfaceName<IErrorRecords>(), "IErrorRecords");
}

TEST(InterfaceNames, QualifyNamespacedInterfacesWithDots) {
  // Each "::" becomes one dot, so the namespaces are part of the name a query has to give.
  EXPECT_STREQ(kv::InterfaceName<kvtest::deep::IProbeInterface>(), "kvtest.deep.IProbeInterface");
}

TEST(InterfaceNames, AreDerivedOnceAndShared) {
  // The pointers are compared, not the characters: a second request must return the very same
  // text.
  const char* first = kv::InterfaceName<IVolumeAnalyser>();
  EXPECT_EQ(kv::InterfaceName<IVolumeAnalyser>(), first);
  // The analyser's name list and a caller asking for the name share one text.
  EXPECT_EQ(CFatVolumeAnalyser::InterfaceNames()[0](), first);
}

TEST(ReadableTypeNames, SpellTypesAsPeopleReadThem) {
  struct Case {
    // A reference, because std::type_info cannot be copied; the objects typeid refers to live
    // until the program ends.
    const std::type_info& type;
    // Passed in separately, since std::type_info has no portable way to tell `struct` from
    // `class`.
    const char* keyword;
    const char* expected;
  };
  const Case cases[] = {
      {typeid(std::bad_alloc), "class", "class std::bad_alloc"},
      {typeid(std::runtime_error), "class", "class std::runtime_error"},
      {typeid(IVolumeAnalyser), "struct", "struct IVolumeAnalyser"},
      {typeid(kvtest::deep::Holder), "class", "class kvtest::deep::Holder"},
  };
  for (const Case& c : cases) {
    char text[320];
    kv::FormatReadableTypeName(c.type, c.keyword, text, sizeof text);
    EXPECT_STREQ(text, c.expected);
  }
}

TEST(ReadableTypeNames, AreCutToTheBufferAndTerminated) {
  // Ten bytes hold nine characters and the terminator, so "class std::bad_alloc" is cut right
  // after "std".
  char text[10];
  // Fills the buffer with non-zero bytes, so the terminator can only come from the call.
  std::memset(text, 'z', sizeof text);
  kv::FormatReadableTypeName(typeid(std::bad_alloc), "class", text, sizeof text);
  EXPECT_STREQ(text, "class std");
}

TEST(DerivedNames, DropTheKeywordAndDotTheQualification) {
  struct Case {
    const char* readable;
    const char* expected;
  };
  // "struct kv::inner::IThing" loses its keyword and the blank after it, and both "::" become
  // dots. A text that starts with neither known keyword gives an empty name, even if a valid name
  // follows.
  const Case cases[] = {
      {"struct IVolumeAnalyser", "IVolumeAnalyser"},
      {"class IErrorBase", "IErrorBase"},
      {"struct kv::inner::IThing", "kv.inner.IThing"},
      {"class A::B", "A.B"},
      {"union IVolumeAnalyser", ""},  // neither "class" nor "struct": no name
      {"", ""},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so even the empty results require the call to write a terminator.
    char out[256];
    kv::DeriveInterfaceName(c.readable, out);
    EXPECT_STREQ(out, c.expected) << c.readable;
  }
}

TEST(DerivedNames, HoldAtMost255Characters) {
  // The limit applies to the name after the keyword is dropped: 255 of the 400 letters stay. If
  // the seven characters of "struct " counted as well, only 248 would.
  const std::string readable = "struct " + std::string(400, 'N');
  char out[256];
  kv::DeriveInterfaceName(readable.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(255, 'N'));
}

}  // namespace
