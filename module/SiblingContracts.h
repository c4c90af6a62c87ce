// What this library calls on its sibling modules "Error", "Thread" and
// "KvCommon", and what each sibling implements. Every pointer obtained from a
// sibling is borrowed: no AddRef, no Release, valid for the process's life.
#pragma once

#include <cstdint>

#include "ErrorObject.h"
#include "IModule.h"
#include "MomObject.h"

// The Error module's log: it takes records and hands out their memory.
struct IErrorLog : IObject {
  // Takes the finished record; the record is the log's from now on.
  virtual std::int32_t AddError(IErrorObject* record) = 0;
  // A slot this library never calls; the log answers its record count.
  virtual std::uint32_t GetErrorCount() = 0;
  // Memory for one record of `size` bytes, owned by the log; null when none.
  virtual void* AllocateRecord(std::uint32_t size) = 0;
};

struct IErrorBase : IObject {
  // The log to post to, or null when there is nowhere to post.
  virtual IErrorLog* GetErrorLog() = 0;
};

// Reading back what the Error module was given (for hosts and tests).
struct IErrorRecords : IObject {
  virtual std::uint32_t GetRecordCount() = 0;
  // The record at `index` in the order it was added, or null past the end.
  virtual IErrorObject* GetRecord(std::uint32_t index) = 0;
  // Drops every record and the memory it lived in.
  virtual void ClearRecords() = 0;
};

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
