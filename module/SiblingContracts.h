// What this library calls on its sibling modules "Error", "Thread" and
// "KvCommon", and what each sibling implements. Every pointer obtained from a
// sibling is borrowed: no AddRef, no Release, valid for the process's life.
#pragma once

#include <cstdint>

#include "ErrorObject.h"
#include "IModule.h"
#include "MomObject.h"

// The Error module's side, IErrorBase, IErrorRecords and the log, is
// declared in the public header with the records it carries. There the log
// is IKvErrorLog, apart from OLE's IErrorLog; inside the system, which never
// includes OLE, it keeps its own name.
using IErrorLog = IKvErrorLog;

struct ILockObject : IObject {
  // 0 or more: the caller now holds the lock; negative: it does not. A wait
  // limit of -1 waits until the lock is held.
  virtual std::int32_t Lock(std::int32_t waitLimit) = 0;
  // Gives back one successful Lock.
  virtual void Unlock() = 0;
};

struct IThreadBase : IObject {
  // The one process-wide lock; every call gives the same object.
  virtual ILockObject* GetGlobalLock() = 0;
};

struct ICommonModule : IModule {};
