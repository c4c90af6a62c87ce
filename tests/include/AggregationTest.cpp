// Aggregation: an analyser cloned into an outer object takes its identity,
// counting and cloning from the outer object, and answers for itself only
// through IAggObject.
#include <gtest/gtest.h>

#include <string>

#include "ObjectProbes.h"
#include "RecordingDevice.h"

namespace {

using kv::test::AggSideOf;
using kv::test::CProbeAnalyser;
using kv::test::FakeOuter;
using kv::test::RecordingDevice;
using ProbeAnalyser = CMomCloneObject<CProbeAnalyser>;

// Each test gets an aggregate cloned from a local analyser into a fake outer object that records
// the calls reaching it. Calls go in by two doors: the main interface `aggregate`, which passes
// identity, counting and cloning on to `outer`, and the inner side `side`, which works on the
// inner object. The inner count starts at 0, so the single AggRelease in TearDown destroys the
// aggregate. A test that destroys it earlier must set `side` to null. The last two tests build
// their own objects: a chain of two aggregates, and an aggregate that cannot clone.
class Aggregation : public ::testing::Test {
 protected:
  void SetUp() override {
    aggregate = source.Clone(&outer);
    ASSERT_NE(aggregate, nullptr);
    side = AggSideOf(aggregate);
    ASSERT_NE(side, nullptr);
    // Tests compare the whole list of recorded names, so anything recorded during set-up must be
    // dropped first.
    outer.queries.clear();
    // The counter is static and outlives a single test; resetting it lets tests expect absolute
    // numbers.
    CProbeAnalyser::destroyed = 0;
  }
  void TearDown() override {
    // Runs before the members are destroyed, so `outer` is still alive when the aggregate goes.
    if (side != nullptr) side->AggRelease();
  }

  RecordingDevice device{{}};
  // Members are initialised in declaration order: device, pointer and start must stay above
  // `source`, whose constructor uses them.
  IStorageDevice* devicePointer = &device;
  std::uint64_t start = 0;
  ProbeAnalyser source{devicePointer, start};
  FakeOuter outer;
  IObject* aggregate = nullptr;  // the aggregate's main interface
  IAggObject* side = nullptr;
};

TEST_F(Aggregation, NullNameGivesTheInnerSideOtherNamesGoToTheOuterObject) {
  EXPECT_EQ(aggregate->QueryInterface(nullptr),
            kv::AsObjectPointer(dynamic_cast<IAggObject*>(aggregate)));
  EXPECT_EQ(aggregate->QueryInterface("IVolumeAnalyser"), nullptr);  // the outer does not answer it
  EXPECT_EQ(aggregate->QueryInterface("1"), &outer);
  outer.answeredName = "IVolumeAnalyser";
  outer.answer = &outer;
  EXPECT_EQ(aggregate->QueryInterface("IVolumeAnalyser"), &outer);
  // The null name asked first is missing here: it is answered by the aggregate itself and not
  // passed on.
  EXPECT_EQ(outer.queries, (std::vector<std::string>{"IVolumeAnalyser", "1", "IVolumeAnalyser"}));
}

TEST_F(Aggregation, InnerSideAnswersForTheInnerObject) {
  struct Case {
    const char* name;
    bool answers;
    bool asksOuter;
  };
  // One leading '*' is taken off and the rest must match a whole name. "**IVolumeAnalyser"
  // therefore leaves "*IVolumeAnalyser", which matches nothing, and "IVolumeAnalyserX" fails
  // although it begins with a known name.
  const Case cases[] = {
      {"IVolumeAnalyser", true, true}, {"*IVolumeAnalyser", true, false},
      {"1", true, true},               {"*1", true, false},
      {"IErrorObject", false, true},   {"**IVolumeAnalyser", false, false},
      {"IVolumeAnalyserX", false, true},
  };
  for (const Case& c : cases) {
    outer.queries.clear();
    EXPECT_EQ(side->AggQueryInterface(c.name), c.answers ? aggregate : nullptr) << c.name;
    // Only a name without '*' asks the outer object, and only whether it is
    // itself aggregated.
    EXPECT_EQ(outer.queries, c.asksOuter ? std::vector<std::string>{"<null>"}
                                         : std::vector<std::string>{})
        << c.name;
  }
  // Unlike QueryInterface on the main side, a null name gives nothing here.
  EXPECT_EQ(side->AggQueryInterface(nullptr), nullptr);
  // Far longer than any interface name: no answer, and no overrun.
  EXPECT_EQ(side->AggQueryInterface(std::string(300, 'I').c_str()), nullptr);
}

TEST_F(Aggregation, CountingGoesToTheOuterObjectAndLeavesTheInnerCount) {
  EXPECT_EQ(aggregate->AddRef(), FakeOuter::kAddRefAnswer);
  EXPECT_EQ(aggregate->AddRef(), FakeOuter::kAddRefAnswer);
  EXPECT_EQ(aggregate->Release(), FakeOuter::kReleaseAnswer);
  EXPECT_EQ(aggregate->Release(), FakeOuter::kReleaseAnswer);
  // One Release more than there were AddRefs: had these calls reached the inner count, the
  // aggregate would be gone by now.
  EXPECT_EQ(aggregate->Release(), FakeOuter::kReleaseAnswer);
  EXPECT_EQ(outer.addRefs, 2);
  EXPECT_EQ(outer.releases, 3);
  EXPECT_EQ(CProbeAnalyser::destroyed, 0);  // Release on the main side never destroys

  // The first answer is 1, so the five calls above left the inner count at 0.
  EXPECT_EQ(side->AggAddRef(), 1);
  EXPECT_EQ(side->AggAddRef(), 2);
  EXPECT_EQ(side->AggRelease(), 1);
  EXPECT_EQ(CProbeAnalyser::destroyed, 0);
  EXPECT_EQ(side->AggRelease(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  // The object no longer exists; without this, TearDown would release it again.
  side = nullptr;
}

TEST_F(Aggregation, ANewAggregateDiesAtItsFirstAggRelease) {
  const int addRefsBefore = outer.addRefs;
  // No AggAddRef came before: a release at count 0 answers 0 and destroys the object, rather than
  // going negative.
  EXPECT_EQ(side->AggRelease(), 0);
  side = nullptr;
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  EXPECT_EQ(outer.addRefs, addRefsBefore);
  EXPECT_TRUE(outer.Untouched());
}

TEST_F(Aggregation, CloneOnTheMainSideIsTheOuterObjectsClone) {
  // A separate object, so that getting its address back proves that the answer came from the outer
  // object's Clone.
  FakeOuter marker;
  outer.cloneAnswer = &marker;
  EXPECT_EQ(aggregate->Clone(nullptr), &marker);
  EXPECT_EQ(outer.lastCloneArgument, nullptr);
  EXPECT_EQ(aggregate->Clone(&marker), &marker);
  EXPECT_EQ(outer.lastCloneArgument, &marker);
  EXPECT_EQ(outer.clones, 2);
}

TEST_F(Aggregation, AggCloneKeepsOrReplacesTheOuterObject) {
  // A null argument keeps the present outer object; any other argument becomes the outer object of
  // the copy.
  IObject* sameOuter = side->AggClone(nullptr);
  ASSERT_NE(sameOuter, nullptr);
  EXPECT_NE(sameOuter, aggregate);
  EXPECT_EQ(sameOuter->QueryInterface("1"), &outer);
  EXPECT_STREQ(sameOuter->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_EQ(kv::test::ResultsOf(static_cast<IVolumeAnalyser*>(sameOuter)),
            kv::test::ResultsOf(static_cast<IVolumeAnalyser*>(aggregate)));

  FakeOuter other;
  IObject* newOuter = side->AggClone(&other);
  ASSERT_NE(newOuter, nullptr);
  EXPECT_EQ(newOuter->QueryInterface("1"), &other);
  EXPECT_EQ(newOuter->AddRef(), FakeOuter::kAddRefAnswer);
  EXPECT_EQ(other.addRefs, 1);

  // Each copy is a new aggregate with its own inner count at 0.
  for (IObject* copy : {sameOuter, newOuter}) {
    IAggObject* copySide = AggSideOf(copy);
    EXPECT_EQ(copySide->AggAddRef(), 1);
    EXPECT_EQ(copySide->AggRelease(), 0);
  }
  // Only the two copies have died; the fixture's aggregate is still left for TearDown.
  EXPECT_EQ(CProbeAnalyser::destroyed, 2);
  // Aggregates point to their outer object without counting on it, so the outer object must
  // outlive them.
  EXPECT_EQ(outer.addRefs + outer.releases, 0);
}

TEST_F(Aggregation, ClassNameIsTheInnerClassAndNotAskedOfTheOuterObject) {
  EXPECT_STREQ(aggregate->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_TRUE(outer.queries.empty());
  EXPECT_TRUE(outer.Untouched());
}

TEST_F(Aggregation, MainInterfaceOperationsWorkOnTheInnerState) {
  auto* analyser = static_cast<IVolumeAnalyser*>(aggregate);
  EXPECT_EQ(analyser->GetVolumeType(), VT_UNKNOWN);
  EXPECT_STREQ(analyser->GetVolumeLabel(), "");
  EXPECT_TRUE(outer.Untouched());
}

// An aggregate whose outer object is itself an aggregate: names without '*'
// are answered by the outer aggregate's inner side.
TEST(NestedAggregation, NamesWithoutStarAreAnsweredByTheOuterAggregate) {
  RecordingDevice device({});
  IStorageDevice* devicePointer = &device;
  const std::uint64_t start = 0;
  ProbeAnalyser analyser(devicePointer, start);
  const std::int32_t code = 7;
  const char* const text = "outer record";
  CMomCloneObject<CDefaultErrorObject> record(code, text);

  FakeOuter host;
  // The chain is inner, then outerRecord, then host. Only the host is not aggregated.
  IObject* outerRecord = record.Clone(&host);  // an aggregated record inside the host
  ASSERT_NE(outerRecord, nullptr);
  IObject* inner = analyser.Clone(outerRecord);  // an analyser aggregated into it
  ASSERT_NE(inner, nullptr);
  IAggObject* innerSide = AggSideOf(inner);
  IAggObject* outerSide = AggSideOf(outerRecord);

  for (const char* name : {"IErrorObject", "IVolumeAnalyser", "1", "IObject"})
    EXPECT_EQ(innerSide->AggQueryInterface(name), outerSide->AggQueryInterface(name)) << name;
  EXPECT_EQ(innerSide->AggQueryInterface("IErrorObject"), outerRecord);
  // The analyser does implement this interface, but without '*' the question goes to the outer
  // record, which does not. With a plain outer object the same name would be answered by the
  // analyser.
  EXPECT_EQ(innerSide->AggQueryInterface("IVolumeAnalyser"), nullptr);
  EXPECT_EQ(innerSide->AggQueryInterface("*IVolumeAnalyser"), inner);
  EXPECT_EQ(innerSide->AggQueryInterface("*IErrorObject"), nullptr);

  // Identity and counting pass through both layers to the host.
  EXPECT_EQ(inner->QueryInterface("1"), &host);
  EXPECT_EQ(inner->AddRef(), FakeOuter::kAddRefAnswer);
  // Exactly one: creating the two aggregates took no count on the host, and only the AddRef above
  // arrived.
  EXPECT_EQ(host.addRefs, 1);

  // A copy of the inner aggregate keeps the outer aggregate as its outer.
  IObject* copy = innerSide->AggClone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(AggSideOf(copy)->AggQueryInterface("IErrorObject"), outerRecord);
  EXPECT_EQ(AggSideOf(copy)->AggRelease(), 0);

  // Forget the copy destroyed just above, so that the next count is for `inner` alone.
  CProbeAnalyser::destroyed = 0;
  EXPECT_EQ(innerSide->AggRelease(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  // Released last, because `inner` refers to this record without holding a count on it.
  EXPECT_EQ(outerSide->AggRelease(), 0);
}

TEST(PlainAggregate, DoesNotClone) {
  RecordingDevice device({});
  IStorageDevice* devicePointer = &device;
  const std::uint64_t start = 0;
  const ProbeAnalyser source(devicePointer, start);
  FakeOuter outer;
  // Built directly rather than through Clone. There is no matching delete, as the final AggRelease
  // destroys the object.
  auto* plain = new CMomAggObject<CProbeAnalyser>(&outer, source);
  EXPECT_EQ(plain->AggClone(nullptr), nullptr);
  EXPECT_EQ(plain->AggClone(&outer), nullptr);
  EXPECT_EQ(plain->AggQueryInterface("IVolumeAnalyser"), static_cast<IVolumeAnalyser*>(plain));
  CProbeAnalyser::destroyed = 0;
  EXPECT_EQ(plain->AggRelease(), 0);
  EXPECT_EQ(CProbeAnalyser::destroyed, 1);
  EXPECT_TRUE(outer.Untouched());
}

}  // namespace
