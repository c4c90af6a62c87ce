// Objects whose lifetime does not follow a count: the module singleton in
// static storage, and an error record in memory owned by the Error module.
// AddRef and Release answer 0 and change nothing; a stack object of a
// cloneable class still clones, and its clone is an ordinary counted object.
#pragma once

#include <cstdint>

#include "MomObject.h"

template <class T>
class CMomStackObject : public T {
 public:
  template <class... A>
  explicit CMomStackObject(const A&... args) : T(args...) {}

  std::int32_t AddRef() override { return 0; }
  std::int32_t Release() override { return 0; }
};
