// fatprobe's host against a module that answers 0 without giving an
// analyser: the answer is an error, never a pointer the module did not write.
// The test runs beside that module (KvFATFileSystemAnalyser.dll in its own
// folder), so it is the one loaded.
#include <gtest/gtest.h>

#include "AnalyserHost.h"
#include "DemoDisk.h"

namespace fatprobe {
namespace {

TEST(NullAnswer, IsAnErrorWithoutAnAnalyser) {
  AnalyserHost host;
  std::string error;
  ASSERT_TRUE(host.Load(error)) << error;
  host.SetChecks(true, false);
  auto disk = BuildDemoDisk();
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{2048}}) {
    const VolumeFacts facts = host.Analyse(*disk, start);
    EXPECT_FALSE(facts.created);
    EXPECT_FALSE(facts.Found());
    EXPECT_EQ(facts.error, "the module answered 0 but gave no analyser");
    EXPECT_EQ(facts.start, start);
  }
}

}  // namespace
}  // namespace fatprobe
