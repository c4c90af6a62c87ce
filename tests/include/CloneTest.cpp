// Cloning analysers of a real FAT32 volume: plain and aggregated copies,
// copies of copies, copies into outer objects that are themselves
// aggregated. A copy answers what its source answers and never reads the
// device again.
#include <gtest/gtest.h>

#include "FatModule.h"
#include "ObjectProbes.h"
#include "RecordingDevice.h"
#include "TestImages.h"

namespace {

using kv::test::AggSideOf;
using kv::test::AnalyserResults;
using kv::test::FakeOuter;
using kv::test::RecordingDevice;
using kv::test::ResultsOf;

IVolumeAnalyser* AsAnalyser(IObject* object) {
  return static_cast<IVolumeAnalyser*>(object);
}

class Cloning : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* fat = static_cast<IFATFileSystemAnalyserModule*>(kv::GetModuleObject());
    source = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
    ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &source), 0);
    ASSERT_NE(source, nullptr);
    expected = ResultsOf(source);
    // A volume with every result set, so that a copy that loses one shows.
    ASSERT_EQ(expected.type, VT_FAT32);
    ASSERT_FALSE(expected.label.empty());
    ASSERT_NE(expected.serialNumber, 0u);
    readsAfterCreation = device.reads.size();
  }
  void TearDown() override {
    if (source != nullptr) source->Release();
    EXPECT_EQ(device.reads.size(), readsAfterCreation) << "a copy read the device";
  }

  RecordingDevice device{kv::test::ReadImage("fat32_label.img")};
  IVolumeAnalyser* source = nullptr;
  AnalyserResults expected{};
  std::size_t readsAfterCreation = 0;
};

TEST_F(Cloning, APlainCopyEqualsItsSourceAndOutlivesIt) {
  IObject* copy = source->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  EXPECT_STREQ(copy->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_EQ(copy->QueryInterface("IVolumeAnalyser"), copy);
  EXPECT_EQ(copy->QueryInterface("1"), copy);
  EXPECT_EQ(ResultsOf(AsAnalyser(copy)), expected);

  EXPECT_EQ(source->Release(), 0);
  source = nullptr;
  EXPECT_EQ(ResultsOf(AsAnalyser(copy)), expected);
  EXPECT_EQ(copy->AddRef(), 1);  // a new object: count 0
  EXPECT_EQ(copy->Release(), 0);
}

TEST_F(Cloning, CopiesOfCopiesStayEqual) {
  IObject* generation[4] = {source};
  for (int i = 1; i < 4; ++i) {
    generation[i] = generation[i - 1]->Clone(nullptr);
    ASSERT_NE(generation[i], nullptr);
  }
  // Release the earlier generations first: each copy stands on its own.
  source->Release();
  source = nullptr;
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(ResultsOf(AsAnalyser(generation[i])), expected) << i;
    EXPECT_EQ(generation[i]->Release(), 0);
  }
}

TEST_F(Cloning, AnAggregatedCopyEqualsItsSourceAndCopiesOnThroughItsInnerSide) {
  FakeOuter outer;
  IObject* aggregate = source->Clone(&outer);
  ASSERT_NE(aggregate, nullptr);
  EXPECT_EQ(aggregate->QueryInterface("1"), &outer);
  EXPECT_STREQ(aggregate->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_EQ(ResultsOf(AsAnalyser(aggregate)), expected);

  source->Release();
  source = nullptr;
  IAggObject* side = AggSideOf(aggregate);
  FakeOuter other;
  IObject* kept = side->AggClone(nullptr);
  IObject* moved = side->AggClone(&other);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(kept->QueryInterface("1"), &outer);
  EXPECT_EQ(moved->QueryInterface("1"), &other);
  EXPECT_EQ(side->AggRelease(), 0);  // the copies do not lean on the first aggregate
  for (IObject* copy : {kept, moved}) {
    EXPECT_EQ(ResultsOf(AsAnalyser(copy)), expected);
    EXPECT_EQ(AggSideOf(copy)->AggRelease(), 0);
  }
  EXPECT_TRUE(outer.Untouched());
  EXPECT_TRUE(other.Untouched());
}

// The outer object of the copy is itself an aggregated analyser inside a host.
TEST_F(Cloning, IntoAnOuterObjectThatIsItselfAggregated) {
  FakeOuter host;
  IObject* outerAggregate = source->Clone(&host);
  ASSERT_NE(outerAggregate, nullptr);
  IObject* inner = source->Clone(outerAggregate);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ResultsOf(AsAnalyser(inner)), expected);
  EXPECT_EQ(inner->QueryInterface("1"), &host);
  IAggObject* innerSide = AggSideOf(inner);
  // Without '*' the outer aggregate answers; with it, the inner object.
  EXPECT_EQ(innerSide->AggQueryInterface("IVolumeAnalyser"), outerAggregate);
  EXPECT_EQ(innerSide->AggQueryInterface("*IVolumeAnalyser"), inner);

  IObject* copy = innerSide->AggClone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(AggSideOf(copy)->AggQueryInterface("IVolumeAnalyser"), outerAggregate);
  EXPECT_EQ(ResultsOf(AsAnalyser(copy)), expected);
  for (IObject* object : {copy, inner, outerAggregate}) EXPECT_EQ(AggSideOf(object)->AggRelease(), 0);
}

TEST_F(Cloning, TwoCreationsOverOneVolumeGiveDistinctEqualAnalysers) {
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(kv::GetModuleObject());
  IVolumeAnalyser* second = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &second), 0);
  readsAfterCreation = device.reads.size();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, source);
  EXPECT_EQ(ResultsOf(second), expected);
  EXPECT_EQ(second->Release(), 0);
  EXPECT_EQ(ResultsOf(source), expected);
}

}  // namespace
