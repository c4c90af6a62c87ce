// Error records as objects: how the message is kept, the name rule, the
// uncounted posted form and every kind of copy.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "MomStackObject.h"
#include "ObjectProbes.h"

namespace {

using kv::test::AggSideOf;
using kv::test::FakeOuter;
using kv::test::FieldsOf;
using Record = CMomCloneObject<CDefaultErrorObject>;
using PostedRecord = CMomStackObject<CMomCloneObject<CDefaultErrorObject>>;

// `label` becomes the generated test's name, so it must be unique in the list and hold only
// letters, digits or underscores. `kept` is the text the record must give back.
struct MessageCase {
  const char* label;
  std::string text;  // unused when `null`
  bool null;
  std::string kept;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MessageCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class RecordMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(RecordMessage, KeepsAtMost511Characters) {
  const MessageCase& c = GetParam();
  const std::int32_t code = -3;
  const char* const text = c.null ? nullptr : c.text.c_str();
  // The record is a local, so the test must not call Release on it: a counted record deletes
  // itself when a release reaches zero.
  Record record(code, text);
  EXPECT_EQ(std::string(record.GetMessageText()), c.kept);
  // Everything but the code and the message starts at zero.
  EXPECT_EQ(FieldsOf(&record),
            (kv::test::RecordFields{c.kept, -3, nullptr, 0, 0, 0, 0, nullptr}));
}

// Position i holds the digit i % 10, so a wrong start or a wrong cut changes the text. Cut at 511,
// the last kept digit is at index 510, a '0'; the first dropped one is a '1'.
std::string Digits(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

// 511 is the longest message kept whole and 512 the first that loses a character, so both cases
// expect the same kind of text: 511 digits. A null message reads back as an empty string, never as
// a null pointer.
INSTANTIATE_TEST_SUITE_P(
    Messages, RecordMessage,
    ::testing::Values(MessageCase{"Short", "sector unreadable", false, "sector unreadable"},
                      MessageCase{"Exactly511", Digits(511), false, Digits(511)},
                      MessageCase{"Exactly512", Digits(512), false, Digits(511)},
                      MessageCase{"Long", Digits(5000), false, Digits(511)},
                      MessageCase{"Empty", "", false, ""},
                      MessageCase{"Null", "", true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RecordNames, AnswerOnlyIErrorObject) {
  const std::int32_t code = 1;
  const char* const text = "x";
  Record record(code, text);
  IObject* self = static_cast<IErrorObject*>(&record);
  // One leading star is skipped before the name is compared, and "1" asks for the object's
  // identity.
  for (const char* name : {"IErrorObject", "*IErrorObject", "1", "*1"})
    EXPECT_EQ(record.QueryInterface(name), self) << name;
  // Near misses: a tail, a trailing blank, wrong case, a missing letter and a second star each
  // give null. "IObject" does too, although the record derives from it.
  for (const char* name : {"IErrorObjectX", "IErrorObject ", "ierrorobject", "IErrorObjec",
                           "**IErrorObject", "IVolumeAnalyser", "IObject", ""})
    EXPECT_EQ(record.QueryInterface(name), nullptr) << name;
  EXPECT_EQ(record.QueryInterface(nullptr), nullptr);
}

// A posted record as the reporting path builds it, in memory that is not
// the record's own.
class PostedRecordCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::int32_t code = -10;
    const char* const text = "class std::bad_alloc";
    // Placement new builds the record in the fixture's own bytes, so nothing may `delete` it;
    // TearDown ends its life by hand.
    posted = new (storage) PostedRecord(code, text);
    posted->SetOrigin(kv::kMomNewSourceFile, 53, kv::GetModuleObject());
  }
  // Runs the destructor without freeing memory, since `storage` belongs to the fixture. The
  // qualified name picks exactly this class's destructor.
  void TearDown() override { posted->PostedRecord::~PostedRecord(); }

  // A plain byte array is only guaranteed an alignment of 1, so `alignas` is what makes it fit for
  // a PostedRecord.
  alignas(PostedRecord) unsigned char storage[sizeof(PostedRecord)];
  PostedRecord* posted = nullptr;
};

TEST_F(PostedRecordCopies, ReleaseAnswersZeroAndTheRecordStaysReadable) {
  const kv::test::RecordFields before = FieldsOf(posted);
  EXPECT_EQ(posted->AddRef(), 0);
  // Three releases against one AddRef are deliberately unbalanced: a counted record would be gone
  // after the first, while this one keeps answering 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(posted->Release(), 0);
  EXPECT_EQ(FieldsOf(posted), before);
  EXPECT_STREQ(posted->GetClassName(), "CDefaultErrorObject");
}

TEST_F(PostedRecordCopies, ACloneIsACountedRecordWithEqualFields) {
  IObject* copy = posted->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  auto* record = static_cast<IErrorObject*>(copy->QueryInterface("IErrorObject"));
  // The query result is compared with the clone's own address, which shows that the cast above
  // names the same object and not a helper.
  ASSERT_EQ(record, copy);
  EXPECT_EQ(FieldsOf(record), FieldsOf(posted));
  EXPECT_EQ(record->GetSourceFile(), posted->GetSourceFile());  // shared, not duplicated
  EXPECT_STREQ(copy->GetClassName(), "CDefaultErrorObject");

  // A clone of the clone, then the first clone goes: the second stands alone.
  IObject* second = copy->Clone(nullptr);
  ASSERT_NE(second, nullptr);
  // The clone starts at count 0, so this pair goes 0, 1, 0 and destroys it. `copy` must not be
  // used after the release.
  EXPECT_EQ(copy->AddRef(), 1);
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(second)), FieldsOf(posted));
  EXPECT_EQ(second->Release(), 0);
}

TEST_F(PostedRecordCopies, AnAggregatedCloneHasEqualFieldsAndTheOuterIdentity) {
  FakeOuter outer;
  IObject* aggregate = posted->Clone(&outer);
  ASSERT_NE(aggregate, nullptr);
  // The identity of an aggregate is that of its outer object, so "1" yields `outer` and not the
  // aggregate.
  EXPECT_EQ(aggregate->QueryInterface("1"), &outer);
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(aggregate)), FieldsOf(posted));
  EXPECT_STREQ(aggregate->GetClassName(), "CDefaultErrorObject");
  // A null name yields the aggregate's own side. Queries made there are answered by the record
  // itself, where the main interface would pass them to the outer object.
  IAggObject* side = AggSideOf(aggregate);
  EXPECT_EQ(side->AggQueryInterface("IErrorObject"), aggregate);
  EXPECT_EQ(side->AggQueryInterface("IVolumeAnalyser"), nullptr);

  FakeOuter other;
  // A given outer object becomes the owner of the new clone; null keeps the outer object the
  // source already has, as the two identity checks below show.
  IObject* moved = side->AggClone(&other);
  IObject* kept = side->AggClone(nullptr);
  ASSERT_NE(moved, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(moved->QueryInterface("1"), &other);
  EXPECT_EQ(kept->QueryInterface("1"), &outer);
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(moved)), FieldsOf(posted));
  EXPECT_EQ(FieldsOf(static_cast<IErrorObject*>(kept)), FieldsOf(posted));
  // Each of the three has its own count at zero, so one AggRelease apiece destroys it. `outer`
  // must see no counting call; its queries are not part of that check.
  for (IObject* object : {moved, kept, aggregate}) EXPECT_EQ(AggSideOf(object)->AggRelease(), 0);
  EXPECT_TRUE(outer.Untouched());
}

TEST(RecordLifetime, ACountedRecordDiesAtTheReleaseThatReachesZero) {
  using Probe = CMomCloneObject<kv::test::CProbeRecord>;
  // The counter is static and shared by all tests in the program, so it is reset before use.
  kv::test::CProbeRecord::destroyed = 0;
  const std::int32_t code = 2;
  const char* const text = "probe";
  auto* record = new Probe(code, text);
  EXPECT_EQ(record->AddRef(), 1);
  EXPECT_EQ(record->AddRef(), 2);
  // Cloned while the source stands at 2, yet the copy begins at 0: its single Release at the end
  // destroys it. Its message is read after the source is gone, so the text must be the copy's own.
  IObject* copy = record->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(record->Release(), 1);
  EXPECT_EQ(record->Release(), 0);
  EXPECT_EQ(kv::test::CProbeRecord::destroyed, 1);
  EXPECT_STREQ(static_cast<IErrorObject*>(copy)->GetMessageText(), "probe");
  EXPECT_EQ(copy->Release(), 0);
  EXPECT_EQ(kv::test::CProbeRecord::destroyed, 2);
}

}  // namespace
