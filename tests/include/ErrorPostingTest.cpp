// Posting error records to the real Error module, and the failures of
// analyser creation that end in a record: what the module was given, read
// back through the Error module's record list.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "FatModule.h"
#include "ObjectProbes.h"
#include "RecordingDevice.h"
#include "TestImages.h"

namespace kvtest {
// Drives error reporting by three routes and reads the results back from one shared record list:
// direct calls to PostError and PostException, SafeInvoke over a functor that throws, and analyser
// creation over a device that throws. The list outlives a single test, so the ErrorPosting fixture
// empties it before and after each one; counts and index 0 then speak only of the test's own
// posts. Most checks compare a whole RecordFields value, so a wrong code, line, source file or
// module shows as well as a wrong message. Analyser creation is also run with null arguments and
// with a healthy device, where the list must stay empty.
class DeviceGone : public std::runtime_error {
 public:
  DeviceGone() : std::runtime_error("the device went away") {}
};
}  // namespace kvtest

namespace {

using kv::test::FakeOuter;
using kv::test::FieldsOf;
using kv::test::RecordFields;
using kv::test::RecordingDevice;
using Analyser = CMomCloneObject<CFatVolumeAnalyser>;

struct NotAnException {
  int code;
};

class ErrorPosting : public ::testing::Test {
 protected:
  void SetUp() override {
    records = kv::test::ErrorRecords();
    ASSERT_NE(records, nullptr) << "Error.dll must lie beside the test";
    records->ClearRecords();
  }
  void TearDown() override {
    // TearDown still runs when the assertion in SetUp fails, and records is null then.
    if (records != nullptr) records->ClearRecords();
  }

  // The one record posted since SetUp.
  IErrorObject* OnlyRecord() {
    // A fatal ASSERT cannot be used in a function that returns a value, so a wrong count is only
    // noted and the lookup goes ahead. Callers check the result for null before using it.
    EXPECT_EQ(records->GetRecordCount(), 1u);
    return records->GetRecord(0);
  }

  IErrorRecords* records = nullptr;
  // Passed to the posting calls and also expected back in each record, which shows that the
  // reporting module is carried through unchanged.
  IModule* module = kv::GetModuleObject();
};

std::string Letters(std::size_t length) { return std::string(length, 'm'); }

// At most 511 characters are kept: 511 letters survive whole, while 512 and 1000 are both cut to
// 511. A null text is stored as an empty message and does not suppress the record.
TEST_F(ErrorPosting, PostErrorCutsTheMessageAndNamesTheFrameworkHeader) {
  struct Case {
    const char* label;
    std::string text;
    // A std::string cannot stand for a null pointer, so this flag makes the loop pass nullptr in
    // place of the text.
    bool null;
    std::string kept;
  };
  const Case cases[] = {
      {"Short", "no room", false, "no room"},
      {"Exactly511", Letters(511), false, Letters(511)},
      {"Exactly512", Letters(512), false, Letters(511)},
      {"Long", Letters(1000), false, Letters(511)},
      {"Empty", "", false, ""},
      {"Null", "", true, ""},
  };
  std::uint32_t line = 100;
  for (const Case& c : cases) {
    // Each post gets its own line number, 100 for the first case up to 105 for the sixth. The
    // later check for 100 + i therefore also proves that records are kept in posting order.
    EXPECT_EQ(kv::PostError(-5, c.null ? nullptr : c.text.c_str(), line++, module), -5) << c.label;
  }
  // Fatal on purpose, because the loop below indexes one record per case.
  ASSERT_EQ(records->GetRecordCount(), std::size(cases));
  const char* sourceFile = records->GetRecord(0)->GetSourceFile();
  EXPECT_STREQ(sourceFile, "include/MomNew.h");
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    IErrorObject* record = records->GetRecord(i);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(FieldsOf(record), (RecordFields{cases[i].kept, -5, sourceFile, 0, 0, 100 + i, 0, module}))
        << cases[i].label;
    EXPECT_STREQ(record->GetClassName(), "CDefaultErrorObject");
  }
}

TEST_F(ErrorPosting, PostExceptionNamesTheDynamicTypeNotTheDescription) {
  struct Case {
    const char* label;
    // Holding the exceptions as pointers lets one table mix types; rethrowing brings back the
    // dynamic type even though the catch clause names only std::exception.
    std::exception_ptr thrown;
    const char* message;
  };
  const Case cases[] = {
      {"OutOfMemory", std::make_exception_ptr(std::bad_alloc()), "class std::bad_alloc"},
      {"Runtime", std::make_exception_ptr(std::runtime_error("disk on fire")),
       "class std::runtime_error"},
      {"Namespaced", std::make_exception_ptr(kvtest::DeviceGone()), "class kvtest::DeviceGone"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& caught) {
      EXPECT_EQ(kv::PostException(caught, module), -10) << c.label;
    }
  }
  ASSERT_EQ(records->GetRecordCount(), std::size(cases));
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    IErrorObject* record = records->GetRecord(i);
    EXPECT_EQ(FieldsOf(record),
              (RecordFields{cases[i].message, -10, kv::kMomNewSourceFile, 0, 0, 53, 0, module}))
        << cases[i].label;
  }
}

TEST_F(ErrorPosting, APostedRecordIsUncountedAndClonesIntoCountedCopies) {
  kv::PostError(-7, "kept by the log", 9, module);
  IErrorObject* posted = OnlyRecord();
  ASSERT_NE(posted, nullptr);
  const RecordFields fields = FieldsOf(posted);
  // With a counted object these calls would change the count or destroy it. Here both answer 0 and
  // the fields stay readable afterwards, since the log keeps the record.
  EXPECT_EQ(posted->Release(), 0);
  EXPECT_EQ(posted->AddRef(), 0);
  EXPECT_EQ(posted->Release(), 0);
  EXPECT_EQ(FieldsOf(posted), fields);
  EXPECT_EQ(posted->QueryInterface("IErrorObject"), posted);

  IObject* copy = posted->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, posted);
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(copy)), fields);
  // Copying the copy and then releasing the middle one shows that a copy does not depend on its
  // source.
  IObject* copyOfCopy = copy->Clone(nullptr);
  ASSERT_NE(copyOfCopy, nullptr);
  EXPECT_EQ(copy->Release(), 0);  // count 0: the first Release destroys it
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(copyOfCopy)), fields);
  EXPECT_EQ(copyOfCopy->AddRef(), 1);
  EXPECT_EQ(copyOfCopy->Release(), 0);

  FakeOuter outer;
  IObject* aggregate = posted->Clone(&outer);
  ASSERT_NE(aggregate, nullptr);
  // The aggregate hands identity queries to its outer object but still answers the record fields
  // itself, and it is released through its inner side.
  EXPECT_EQ(aggregate->QueryInterface("1"), &outer);
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(aggregate)), fields);
  EXPECT_EQ(kv::test::AggSideOf(aggregate)->AggRelease(), 0);

  // Copies going leave the posted record as it was.
  EXPECT_EQ(FieldsOf(posted), fields);
  EXPECT_EQ(records->GetRecordCount(), 1u);
}

// A bound functor that throws what the test says, as a constructor would.
class ThrowingTarget : public FunctorObject<Analyser*()> {
 public:
  explicit ThrowingTarget(int kind) : kind_(kind) {}
  // No path returns, so the null that SafeInvoke gives back can only come from its handling of the
  // throw.
  Analyser* Invoke() const override {
    if (kind_ == 0) throw std::bad_alloc();
    if (kind_ == 1) throw NotAnException{3};
    throw 42;
  }
  bool IsEqual(const FunctorObjectBase* other) const override {
    return dynamic_cast<const ThrowingTarget*>(other) != nullptr;
  }
  ThrowingTarget* Copy() const override { return new ThrowingTarget(*this); }

 private:
  int kind_;
};

TEST_F(ErrorPosting, SafeInvokeTurnsEachThrowIntoOneRecordAndNull) {
  struct Case {
    const char* label;
    int kind;
    RecordFields expected;
  };
  const Case cases[] = {
      {"StandardException", 0,
       {"class std::bad_alloc", -10, kv::kMomNewSourceFile, 0, 0, 53, 0, module}},
      {"OtherClass", 1, {"EUE_UNKNOWNEXCEPT", -11, kv::kMomNewSourceFile, 0, 0, 61, 0, module}},
      {"Integer", 2, {"EUE_UNKNOWNEXCEPT", -11, kv::kMomNewSourceFile, 0, 0, 61, 0, module}},
  };
  for (const Case& c : cases) {
    // Emptied per case so that index 0 is the record of this throw and not of the one before.
    records->ClearRecords();
    const Functor<Analyser*()> bound(new ThrowingTarget(c.kind));
    EXPECT_EQ(SafeInvoke(bound), nullptr) << c.label;
    ASSERT_EQ(records->GetRecordCount(), 1u) << c.label;
    EXPECT_EQ(FieldsOf(records->GetRecord(0)), c.expected) << c.label;
  }
}

struct DeviceFault {
  const char* label;
  std::size_t atRead;  // which read throws, counting from 0
  int kind;            // 0 std::bad_alloc, 1 a class not derived from std::exception
  std::int32_t code;
  const char* message;
  std::uint32_t line;
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the parameter.
void PrintTo(const DeviceFault& c, std::ostream* os) { *os << c.label; }

// ErrorPosting is already a Test, so only the parameter interface is added; the emptying of the
// record list is inherited.
class CreationFailure : public ErrorPosting, public ::testing::WithParamInterface<DeviceFault> {};

// The device throws while the analyser is being constructed: the first read
// (the boot sector) or a later one (the label search).
TEST_P(CreationFailure, GivesMinusOneNullAndOneRecordNamingTheModule) {
  const DeviceFault& fault = GetParam();
  RecordingDevice device(kv::test::ReadImage("fat32_label.img"));
  device.onRead = [&](const kv::test::ReadCall&) {
    // The current read is already in the list when the hook runs, so size - 1 is its index. With
    // atRead 2 the third read makes the size 3, 3 - 2 leaves 1 earlier than the hook's match only
    // at index 2, and that read throws.
    if (device.reads.size() - 1 != fault.atRead) return;
    if (fault.kind == 0) throw std::bad_alloc();
    throw NotAnException{1};
  };
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
  // Starts as a non-null junk value, so finding null afterwards proves that the failed creation
  // wrote to it.
  IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  EXPECT_EQ(fat->CreateVolumeAnalyser(&device, 0, &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(device.reads.size(), fault.atRead + 1);  // nothing read after the throw
  IErrorObject* record = OnlyRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(FieldsOf(record), (RecordFields{fault.message, fault.code, kv::kMomNewSourceFile, 0, 0,
                                            fault.line, 0, module}));
  EXPECT_STREQ(record->GetSourceFile(), "include/MomNew.h");
}

// Crosses two read positions, 0 and 2, with two kinds of throw. Code, message and line follow the
// kind alone, so a failure late in construction must look the same as one at the start.
INSTANTIATE_TEST_SUITE_P(
    Faults, CreationFailure,
    ::testing::Values(
        DeviceFault{"OutOfMemoryAtBootSector", 0, 0, -10, "class std::bad_alloc", 53},
        DeviceFault{"OutOfMemoryInLabelSearch", 2, 0, -10, "class std::bad_alloc", 53},
        DeviceFault{"UnknownAtBootSector", 0, 1, -11, "EUE_UNKNOWNEXCEPT", 61},
        DeviceFault{"UnknownInLabelSearch", 2, 1, -11, "EUE_UNKNOWNEXCEPT", 61}),
    [](const auto& info) { return std::string(info.param.label); });

// A null device or out-parameter is a caller's slip, like each other: -1,
// null where the out-parameter can be written, nothing read, no record.
TEST_F(ErrorPosting, CreationWithoutADeviceOrAnOutParameterBuildsNothing) {
  struct Case {
    const char* label;
    bool device;
    bool out;
  };
  // The remaining combination, both arguments present, is the successful creation tested further
  // down.
  const Case cases[] = {
      {"NoOutParameter", true, false}, {"NoDevice", false, true}, {"Neither", false, false}};
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingDevice device(kv::test::ReadImage("fat32_label.img"));
    IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
    EXPECT_EQ(fat->CreateVolumeAnalyser(c.device ? &device : nullptr, 0, c.out ? &out : nullptr),
              -1);
    // Where no out-parameter was passed, the local keeps its junk value and says nothing about the
    // call.
    if (c.out) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_TRUE(device.reads.empty());
    // The device is not even asked for its sector size, so the arguments are checked before any
    // use of it.
    EXPECT_EQ(device.sectorSizeQueries, 0u);
    EXPECT_EQ(records->GetRecordCount(), 0u);
  }
}

TEST_F(ErrorPosting, ASuccessfulCreationPostsNothing) {
  RecordingDevice device(kv::test::ReadImage("fat32_label.img"));
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
  IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetVolumeType(), VT_FAT32);
  EXPECT_EQ(out->Release(), 0);
  EXPECT_EQ(records->GetRecordCount(), 0u);
}

}  // namespace
