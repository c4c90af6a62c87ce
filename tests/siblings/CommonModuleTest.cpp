// The KvCommon module's count of the queries it answered.
#include <gtest/gtest.h>

#include "ModuleLoader.h"
#include "SiblingCounters.h"

namespace {

TEST(CommonModule, CountsQueriesAndThoseForICommonModule) {
  IModule* module = kv::LoadModule("KvCommon");
  ASSERT_NE(module, nullptr);
  auto* counted = static_cast<ICountedCommonModule*>(module->QueryInterface("ICountedCommonModule"));
  ASSERT_EQ(counted, module);
  // The counters belong to a module object shared by the process, so the test compares
  // differences, not totals.
  const std::uint32_t queries = counted->GetQueryCount();
  const std::uint32_t common = counted->GetCommonModuleQueryCount();

  EXPECT_EQ(module->QueryInterface("ICommonModule"), module);
  EXPECT_EQ(module->QueryInterface("*ICommonModule"), module);
  EXPECT_EQ(module->QueryInterface("ICommonModuleX"), nullptr);
  EXPECT_EQ(module->QueryInterface("IModule"), module);
  EXPECT_EQ(module->QueryInterface("1"), module);
  EXPECT_EQ(module->QueryInterface(nullptr), nullptr);

  // All six calls count, including the unknown name and the null one.
  EXPECT_EQ(counted->GetQueryCount(), queries + 6);
  // Only the plain and the starred name add here; the near miss ICommonModuleX does not.
  EXPECT_EQ(counted->GetCommonModuleQueryCount(), common + 2);
}

}  // namespace
