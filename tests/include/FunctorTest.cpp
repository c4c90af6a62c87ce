// Construction functors and bind objects: equality, copying, invocation
// through referenced arguments, and ownership of what a handle holds.
#include <gtest/gtest.h>

#include <typeinfo>

#include "ObjectProbes.h"
#include "RecordingDevice.h"

namespace {

using Analyser = CMomCloneObject<CFatVolumeAnalyser>;
using MakeAnalyser = ConstructFunction<Analyser*(IStorageDevice*, std::uint64_t)>;
using CopyAnalyser = ConstructFunction<Analyser*(Analyser)>;
using MakeAggregate =
    ConstructFunction<CMomCloneObject<CMomAggObject<CFatVolumeAnalyser>>*(IObject*, Analyser)>;
using MakeRecord = ConstructFunction<CMomCloneObject<CDefaultErrorObject>*(std::int32_t, const char*)>;

// A target that counts its live instances and reports the arguments it saw.
class ProbeTarget : public FunctorObject<long(int, int)> {
 public:
  // Each constructor adds one and the destructor takes one away, so the value is the number of
  // live targets, copies included.
  static inline int alive = 0;
  ProbeTarget() { ++alive; }
  // Written out because an implicit copy constructor would skip the increment, and the copy's
  // destructor would then drive `alive` below the true number.
  ProbeTarget(const ProbeTarget&) : FunctorObject() { ++alive; }
  ~ProbeTarget() override { --alive; }
  // Keeps both arguments and their order visible in one number: 7 and 9 give 7009, while swapped
  // they would give 9007.
  long Invoke(const int& a, const int& b) const override { return a * 1000L + b; }
  // dynamic_cast of a null pointer gives null, so a null `other` is simply unequal. Any two
  // ProbeTargets are equal, as they have no state to compare.
  bool IsEqual(const FunctorObjectBase* other) const override {
    return dynamic_cast<const ProbeTarget*>(other) != nullptr;
  }
  ProbeTarget* Copy() const override { return new ProbeTarget(*this); }
};

// A second target class of the same signature, never equal to ProbeTarget.
class OtherTarget : public FunctorObject<long(int, int)> {
 public:
  long Invoke(const int&, const int&) const override { return -1; }
  bool IsEqual(const FunctorObjectBase* other) const override {
    return dynamic_cast<const OtherTarget*>(other) != nullptr;
  }
  OtherTarget* Copy() const override { return new OtherTarget(*this); }
};

using ProbeBind = FunctorBindObject<Functor<long()>, Functor<long(int, int)>, 2>;

// The bind object itself, counting its live instances.
class CountedBind : public ProbeBind {
 public:
  static inline int alive = 0;
  // Copy is not overridden here, so copying a handle yields an uncounted ProbeBind and leaves this
  // counter alone.
  CountedBind(const Functor<long(int, int)>& target, const int& a, const int& b)
      : ProbeBind(target, a, b) {
    ++alive;
  }
  ~CountedBind() override { --alive; }
};

TEST(ConstructFunctions, AreEqualExactlyWhenTheirSignaturesAre) {
  const MakeAnalyser make;
  const MakeAnalyser otherMake;
  const CopyAnalyser copy;
  const MakeAggregate aggregate;
  const MakeRecord record;
  // Two separate objects of one signature are equal: the type decides, not the address.
  EXPECT_TRUE(make.IsEqual(&otherMake));
  EXPECT_TRUE(make.IsEqual(&make));
  EXPECT_FALSE(make.IsEqual(&copy));
  EXPECT_FALSE(copy.IsEqual(&make));
  EXPECT_FALSE(make.IsEqual(&aggregate));
  EXPECT_FALSE(make.IsEqual(&record));
  EXPECT_FALSE(make.IsEqual(nullptr));
  // A functor of a quite different class takes the same path as a foreign signature and is
  // refused.
  ProbeTarget probe;
  EXPECT_FALSE(make.IsEqual(&probe));
}

TEST(ConstructFunctions, CopyIsANewFunctionOfTheSameSignature) {
  const MakeAnalyser make;
  // Copy hands ownership to the caller, so the result goes straight into a unique_ptr.
  const std::unique_ptr<FunctorObjectBase> copy(make.Copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), &make);
  // typeid gives the dynamic type only for an expression of polymorphic class type. Binding a
  // reference first keeps the unique_ptr's operator call out of the typeid operand.
  const FunctorObjectBase& copied = *copy;
  EXPECT_EQ(typeid(copied), typeid(MakeAnalyser));
  EXPECT_TRUE(copy->IsEqual(&make));
}

TEST(ConstructFunctions, InvokeBuildsANewObjectWithCountZero) {
  kv::test::RecordingDevice device({});
  const MakeAnalyser make;
  Analyser* analyser = make.Invoke(&device, 0);
  ASSERT_NE(analyser, nullptr);
  EXPECT_EQ(analyser->CurrentCount(), 0);
  EXPECT_EQ(device.reads.size(), 1u);  // the constructor examined the device
  // The object starts at count 0, so one Release without an AddRef is enough to destroy it.
  EXPECT_EQ(analyser->Release(), 0);
}

TEST(BindObjects, AreEqualWhenTheirTargetsAreWhateverTheArguments) {
  const Functor<long(int, int)> probe(new ProbeTarget());
  const Functor<long(int, int)> other(new OtherTarget());
  // Named variables, not literals, because a bind object keeps references to its arguments; a
  // temporary would be gone by the time of a call.
  const int one = 1, two = 2, three = 3;
  const ProbeBind first(probe, one, two);
  const ProbeBind second(probe, three, three);
  const ProbeBind otherTarget(other, one, two);
  EXPECT_TRUE(first.IsEqual(&second));
  EXPECT_TRUE(second.IsEqual(&first));
  EXPECT_FALSE(first.IsEqual(&otherTarget));
  EXPECT_FALSE(first.IsEqual(nullptr));
  // A bind object of another class is never equal, even around an equal target.
  ProbeTarget bare;
  // `bare` has the class of the target inside `first`, but the comparison is between bind objects
  // and does not look through to it.
  EXPECT_FALSE(first.IsEqual(&bare));
  kv::test::RecordingDevice device({});
  // The bound argument is a reference to a pointer of exactly this type. Binding `&device` would
  // refer to a converted temporary that dies with the statement.
  IStorageDevice* devicePointer = &device;
  const std::uint64_t start = 0;
  const Functor<Analyser*(IStorageDevice*, std::uint64_t)> make(new MakeAnalyser());
  const FunctorBindObject<Functor<Analyser*()>, Functor<Analyser*(IStorageDevice*, std::uint64_t)>, 2>
      boundMake(make, devicePointer, start);
  EXPECT_FALSE(first.IsEqual(&boundMake));
  EXPECT_FALSE(boundMake.IsEqual(&first));
}

TEST(BindObjects, CallTheTargetWithTheVariablesAsTheyStandAtTheCall) {
  int a = 1, b = 2;
  const Functor<long(int, int)> target(new ProbeTarget());
  const Functor<long()> bound(new ProbeBind(target, a, b));
  // 1 * 1000 + 2.
  EXPECT_EQ(bound(), 1002);
  a = 7;
  b = 9;
  EXPECT_EQ(bound(), 7009);  // references, not copies
  const Functor<long()> copy(bound);  // a copy refers to the same variables
  EXPECT_NE(copy.get(), bound.get());
  EXPECT_TRUE(copy.get()->IsEqual(bound.get()));
  // Only `a` changes; `b` is still 9, so the copied handle gives 3 * 1000 + 9.
  a = 3;
  EXPECT_EQ(copy(), 3009);
}

TEST(BindObjects, DestroyingTheBoundHandleFreesTheBindObjectAndItsTarget) {
  // Both counters outlive a test, so they are set to zero before any object is made.
  ProbeTarget::alive = 0;
  CountedBind::alive = 0;
  const int a = 4, b = 5;
  {
    Functor<long(int, int)> target(new ProbeTarget());
    Functor<long()> bound(new CountedBind(target, a, b));
    EXPECT_EQ(ProbeTarget::alive, 2);  // the bind object holds its own copy
    // Leaves only the bind object's copy of the target, which the call below still reaches.
    target.reset();                    // step 3 of building: the first handle goes
    EXPECT_EQ(ProbeTarget::alive, 1);
    EXPECT_EQ(CountedBind::alive, 1);
    EXPECT_EQ(bound(), 4005);
    {
      // Copying the handle copies the target too, taking `alive` from 1 to 2; the end of the inner
      // scope brings it back to 1.
      const Functor<long()> copy(bound);  // a copy is a plain bind object with a copied target
      EXPECT_EQ(ProbeTarget::alive, 2);
    }
    EXPECT_EQ(ProbeTarget::alive, 1);
  }
  EXPECT_EQ(CountedBind::alive, 0);
  EXPECT_EQ(ProbeTarget::alive, 0);
}

TEST(SafeInvoke, GivesWhatTheFunctorReturnsAndDoesNotDestroyIt) {
  kv::test::RecordingDevice device({});
  IStorageDevice* devicePointer = &device;
  const std::uint64_t start = 0;
  const Functor<Analyser*(IStorageDevice*, std::uint64_t)> make(new MakeAnalyser());
  const Functor<Analyser*()> bound(
      new FunctorBindObject<Functor<Analyser*()>, Functor<Analyser*(IStorageDevice*, std::uint64_t)>,
                            2>(make, devicePointer, start));
  // Every call runs the construct function again, so two calls give two distinct analysers and two
  // device reads. The caller has to release each one.
  Analyser* first = SafeInvoke(bound);
  Analyser* second = SafeInvoke(bound);  // still usable after the first call
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(device.reads.size(), 2u);
  first->Release();
  second->Release();
}

}  // namespace
