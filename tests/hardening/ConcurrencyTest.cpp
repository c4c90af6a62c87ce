// Many threads create, clone, aggregate and release analysers over devices
// that they share, and hand objects to each other so that the last Release
// happens on either side. Meant for the thread sanitizer build, where any
// unordered access to a count, a name cache or a freed object is reported;
// in other builds it checks that every result stays the single-threaded one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"
#include "MemoryDevice.h"
#include "MomAggObject.h"
#include "ModuleLoader.h"
#include "TestImages.h"

namespace {

// The devices are kv::test::MemoryDevice: any number of threads may read one
// at once.
using SharedDevice = kv::test::MemoryDevice;

// An ordinary counted outer object that never dies by its count: many
// aggregated analysers share it at once.
class SharedOuter : public IObject {
 public:
  IObject* QueryInterface(const char* name) override {
    return name != nullptr && name[0] == '1' ? this : nullptr;
  }
  std::int32_t Release() override { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  std::int32_t AddRef() override { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "SharedOuter"; }

  std::atomic<std::int32_t> count{0};
};

struct Results {
  VolumeType type;
  std::uint64_t totalSectors;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serialNumber;
  std::uint32_t firstDataSector;
  std::string label;
  bool operator==(const Results&) const = default;
};

Results ReadResults(IVolumeAnalyser* a) {
  return {a->GetVolumeType(),   a->GetTotalSectors(),     a->GetSectorsPerCluster(),
          a->GetSerialNumber(), a->GetFirstDataSector(), a->GetVolumeLabel()};
}

IVolumeAnalyser* AsAnalyser(IObject* object) { return static_cast<IVolumeAnalyser*>(object); }

// What one thread hands to its partner: an analyser holding one reference
// for the partner, and an aggregated copy holding one inner reference for it.
struct Parcel {
  IVolumeAnalyser* analyser;
  IObject* aggregated;
  const Results* expected;
};

TEST(Concurrency, ThreadsShareDevicesAndObjects) {
  auto* module =
      static_cast<IFATFileSystemAnalyserModule*>(kv::LoadModule("KvFATFileSystemAnalyser"));
  ASSERT_NE(module, nullptr);

  struct Source {
    const char* image;
    std::uint32_t sectorSize;
    VolumeType type;
  };
  const Source sources[] = {{"fat32_root_chain.img", 512, VT_FAT32},
                            {"fat12_late_label.img", 512, VT_FAT12},
                            {"fat16_s2048.img", 2048, VT_FAT16},
                            {"udf_2048.img", 2048, VT_UDF},
                            {"bitlocker.img", 512, VT_BITLOCKER}};
  std::vector<std::unique_ptr<SharedDevice>> devices;
  std::vector<Results> expected;
  for (const Source& s : sources) {
    devices.push_back(std::make_unique<SharedDevice>(kv::test::ReadImage(s.image), s.sectorSize));
    IVolumeAnalyser* a = nullptr;
    ASSERT_EQ(module->CreateVolumeAnalyser(devices.back().get(), 0, &a), 0);
    expected.push_back(ReadResults(a));
    EXPECT_EQ(expected.back().type, s.type) << s.image;
    a->Release();
  }

  // One analyser that every thread clones and counts on at once.
  IVolumeAnalyser* shared = nullptr;
  ASSERT_EQ(module->CreateVolumeAnalyser(devices[0].get(), 0, &shared), 0);
  ASSERT_EQ(shared->AddRef(), 1);
  SharedOuter outer;

  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<Parcel*> mailboxes[kThreads] = {};
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};

  auto worker = [&](int self) {
    const int partner = self ^ 1;
    auto check = [&](bool ok) {
      if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    };
    ready.fetch_add(1);
    while (ready.load() < kThreads) std::this_thread::yield();

    for (int round = 0; round < kRounds; ++round) {
      const std::size_t d = static_cast<std::size_t>(self + round) % devices.size();
      IVolumeAnalyser* a = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
      check(module->CreateVolumeAnalyser(devices[d].get(), 0, &a) == 0 && a != nullptr);
      check(ReadResults(a) == expected[d]);
      check(a->QueryInterface("IVolumeAnalyser") == a);
      check(a->AddRef() == 1 && a->AddRef() == 2);  // one for us, one for the partner

      // A plain copy, released at once.
      IObject* copy = a->Clone(nullptr);
      check(copy != nullptr && ReadResults(AsAnalyser(copy)) == expected[d]);
      if (copy != nullptr) check(copy->Release() == 0);

      // A copy aggregated into the shared outer object; its ordinary side
      // counts on the outer object, its inner side on itself.
      IObject* aggregated = a->Clone(&outer);
      check(aggregated != nullptr);
      if (aggregated != nullptr) {
        check(aggregated->QueryInterface("1") == &outer);
        aggregated->AddRef();
        check(ReadResults(AsAnalyser(aggregated)) == expected[d]);
        aggregated->Release();
        IAggObject* side = kv::AsAggSide(aggregated->QueryInterface(nullptr));
        check(side->AggAddRef() == 1 && side->AggAddRef() == 2);
        check(side->AggQueryInterface("*1") == aggregated);
      }

      // The shared analyser: counted and cloned by every thread at once.
      check(shared->AddRef() >= 2);
      IObject* sharedCopy = shared->Clone(nullptr);
      check(sharedCopy != nullptr && ReadResults(AsAnalyser(sharedCopy)) == expected[0]);
      if (sharedCopy != nullptr) sharedCopy->Release();
      check(shared->Release() >= 1);

      // Hand our objects to the partner and take the partner's; each side
      // drops its own reference, so either may destroy them.
      auto* parcel = new Parcel{a, aggregated, &expected[d]};
      Parcel* empty = nullptr;
      while (!mailboxes[partner].compare_exchange_weak(empty, parcel)) {
        empty = nullptr;
        std::this_thread::yield();
      }
      check(ReadResults(a) == expected[d]);
      check(a->Release() >= 0);
      if (aggregated != nullptr) {
        check(ReadResults(AsAnalyser(aggregated)) == expected[d]);
        kv::AsAggSide(aggregated->QueryInterface(nullptr))->AggRelease();
      }
      Parcel* taken = nullptr;
      while ((taken = mailboxes[self].exchange(nullptr)) == nullptr) std::this_thread::yield();
      check(ReadResults(taken->analyser) == *taken->expected);
      taken->analyser->Release();
      if (taken->aggregated != nullptr) {
        check(ReadResults(AsAnalyser(taken->aggregated)) == *taken->expected);
        kv::AsAggSide(taken->aggregated->QueryInterface(nullptr))->AggRelease();
      }
      delete taken;
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outer.count.load(), 0) << "the outer object's AddRef and Release stay balanced";
  EXPECT_EQ(shared->Release(), 0);
}

}  // namespace
