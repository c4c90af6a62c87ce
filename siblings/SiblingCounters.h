// Interfaces of the sibling modules that nothing in the analyser module
// calls: hosts and tests read through them what a sibling was asked to do.
#pragma once

#include <cstdint>

#include "SiblingContracts.h"

// The Thread module's global lock, counted. Asked for on the lock object
// that IThreadBase::GetGlobalLock gives.
struct ICountedLock : ILockObject {
  // Calls of Lock that left the caller holding the lock.
  virtual std::uint32_t GetLockCount() = 0;
  // Calls of Unlock that gave the lock back.
  virtual std::uint32_t GetUnlockCount() = 0;
  // Calls of Lock that gave up (negative answer).
  virtual std::uint32_t GetTimeoutCount() = 0;
};

// The KvCommon module object, with a count of the queries it answered.
struct ICountedCommonModule : ICommonModule {
  // Every QueryInterface call on the module object, whatever the name.
  virtual std::uint32_t GetQueryCount() = 0;
  // The calls that asked for "ICommonModule" by that name (with or without
  // one leading '*') and got the module.
  virtual std::uint32_t GetCommonModuleQueryCount() = 0;
};
