// Reporting to an Error module that breaks its contract: a module that does
// not answer "IErrorBase" yet, and one whose log is missing. Each mode runs
// in a process of its own (the Error module is loaded once per process).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ErrorObject.h"
#include "ErrorProbe.h"
#include "ModuleLoader.h"

namespace {

IErrorProbeCounters* Counters() {
  IModule* module = kv::LoadModule("Error");
  return module != nullptr ? static_cast<IErrorProbeCounters*>(module->QueryInterface(
                                 kv::InterfaceName<IErrorProbeCounters>()))
                           : nullptr;
}

std::string Mode() {
  const char* mode = std::getenv("KV_ERROR_PROBE_MODE");
  return mode != nullptr ? mode : "";
}

TEST(ErrorModuleBreakingItsContract, NullBaseIsAskedAgainAndLaterKept) {
  if (Mode() != "refuse-first") GTEST_SKIP() << "runs with KV_ERROR_PROBE_MODE=refuse-first";
  EXPECT_EQ(kv::PostError(-5, "first", 1, nullptr), -5);
  IErrorProbeCounters* counters = Counters();
  ASSERT_NE(counters, nullptr);
  // Dropped: nothing allocated or added.
  EXPECT_EQ(counters->GetBaseQueries(), 1u);
  EXPECT_EQ(counters->GetAllocations(), 0u);
  EXPECT_EQ(counters->GetAdditions(), 0u);

  // The next report asks again, gets the base and posts.
  EXPECT_EQ(kv::PostError(-6, "second", 2, nullptr), -6);
  EXPECT_EQ(counters->GetBaseQueries(), 2u);
  EXPECT_EQ(counters->GetLogRequests(), 2u);
  EXPECT_EQ(counters->GetAllocations(), 1u);
  EXPECT_EQ(counters->GetAdditions(), 1u);

  // Once answered, the base is kept.
  EXPECT_EQ(kv::PostError(-7, "third", 3, nullptr), -7);
  EXPECT_EQ(counters->GetBaseQueries(), 2u);
  EXPECT_EQ(counters->GetAdditions(), 2u);
}

// A record cannot be built where its alignment does not hold: the report
// is dropped, and nothing half-built is added.
TEST(ErrorModuleBreakingItsContract, MisalignedRoomIsNotUsed) {
  if (Mode() != "misaligned") GTEST_SKIP() << "runs with KV_ERROR_PROBE_MODE=misaligned";
  EXPECT_EQ(kv::PostError(-5, "first", 1, nullptr), -5);
  IErrorProbeCounters* counters = Counters();
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->GetAllocations(), 1u);
  EXPECT_EQ(counters->GetAdditions(), 0u);
}

TEST(ErrorModuleBreakingItsContract, MissingLogDropsEveryReport) {
  if (Mode() != "null-log") GTEST_SKIP() << "runs with KV_ERROR_PROBE_MODE=null-log";
  EXPECT_EQ(kv::PostError(-5, "first", 1, nullptr), -5);
  EXPECT_EQ(kv::PostError(-6, "second", 2, nullptr), -6);
  IErrorProbeCounters* counters = Counters();
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(counters->GetBaseQueries(), 1u);  // answered at once, then kept
  EXPECT_EQ(counters->GetLogRequests(), 2u);  // one per report: the first answer is null
  EXPECT_EQ(counters->GetAllocations(), 0u);
  EXPECT_EQ(counters->GetAdditions(), 0u);
}

}  // namespace
