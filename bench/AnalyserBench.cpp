// One analysis (CreateVolumeAnalyser, every result, Release) against one
// libblkid probe of the same bytes for the same facts, case by case. The
// analysis runs through the module object linked into this program and
// through the real KvFATFileSystemAnalyser.dll loaded by its file name.
// Beside them runs each case's floor: the reads one analysis makes, recorded
// once and replayed alone through the same device interface. After the runs
// a table gives each case's ratios and checks the targets: every analysis at
// most 3 times its floor and at least 20 times cheaper than libblkid's probe,
// the FAT32 root-chain case at least 40 times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchImages.h"
#include "BlkidProbe.h"
#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "MemoryDevice.h"

namespace kv::bench {
namespace {

constexpr double kTargetRatio = 20.0;
constexpr double kChainTargetRatio = 40.0;
constexpr double kFloorTarget = 3.0;
constexpr const char* kChainCase = "fat32-label-3rd-cluster";

// The in-memory device that also keeps every read it serves, for recording
// the reads of one analysis.
class RecordingMemoryDevice : public kv::test::MemoryDevice {
 public:
  struct Read {
    std::uint64_t first;
    std::uint64_t count;
    std::uint32_t size;
  };
  using kv::test::MemoryDevice::MemoryDevice;
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count,
                           std::uint32_t size) override {
    reads.push_back({first, count, size});
    return kv::test::MemoryDevice::ReadSectors(buffer, first, count, size);
  }
  std::vector<Read> reads;
};

// The reads of one analysis, each with a buffer of its own allocated once,
// 64-byte aligned like the analysis's own buffers.
struct ReadPlan {
  std::vector<RecordingMemoryDevice::Read> reads;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::uint8_t*> buffers;
};

struct OurFacts {
  VolumeType type = VT_UNKNOWN;
  std::string label;
  std::uint64_t serial = 0;
};

IFATFileSystemAnalyserModule* LinkedModule() {
  return static_cast<IFATFileSystemAnalyserModule*>(kv::GetModuleObject());
}

// The module object of the real library beside this program, as a host gets it.
IFATFileSystemAnalyserModule* LoadedModule() {
  const std::string path = kv::test::BesideProgram("KvFATFileSystemAnalyser.dll");
  LibraryHandle library = kv::test::OpenLibrary(path);
  if (library == nullptr) throw std::runtime_error("cannot load " + path);
  const GetModuleEntry entry = kv::test::FindGetModule(library);
  IModule* module = entry != nullptr ? entry(library) : nullptr;
  if (module == nullptr) throw std::runtime_error(path + " gave no module object");
  auto* answer = static_cast<IFATFileSystemAnalyserModule*>(
      module->QueryInterface("IFATFileSystemAnalyserModule"));
  if (answer == nullptr) throw std::runtime_error(path + " has no IFATFileSystemAnalyserModule");
  return answer;
}

OurFacts Analyse(IFATFileSystemAnalyserModule* module, IStorageDevice* device,
                 std::uint64_t start) {
  IVolumeAnalyser* analyser = nullptr;
  if (module->CreateVolumeAnalyser(device, start, &analyser) != 0 || analyser == nullptr)
    throw std::runtime_error("CreateVolumeAnalyser failed");
  OurFacts facts{analyser->GetVolumeType(), analyser->GetVolumeLabel(),
                 analyser->GetSerialNumber()};
  analyser->Release();
  return facts;
}

void AnalyseLoop(benchmark::State& state, IFATFileSystemAnalyserModule* module,
                 IStorageDevice* device, std::uint64_t start) {
  for (auto _ : state) {
    IVolumeAnalyser* analyser = nullptr;
    module->CreateVolumeAnalyser(device, start, &analyser);
    benchmark::DoNotOptimize(analyser->GetVolumeType());
    benchmark::DoNotOptimize(analyser->GetTotalSectors());
    benchmark::DoNotOptimize(analyser->GetVolumeLabel());
    benchmark::DoNotOptimize(analyser->GetSectorsPerCluster());
    benchmark::DoNotOptimize(analyser->GetSerialNumber());
    benchmark::DoNotOptimize(analyser->GetFirstDataSector());
    analyser->Release();
  }
}

// The reads that one analysis of `start` makes, recorded through a device
// over the same bytes, with their buffers.
ReadPlan RecordReads(IFATFileSystemAnalyserModule* module, const std::vector<std::uint8_t>& bytes,
                     std::uint64_t start) {
  RecordingMemoryDevice recorder(bytes.data(), bytes.size());
  Analyse(module, &recorder, start);
  ReadPlan plan;
  plan.reads = recorder.reads;
  for (const RecordingMemoryDevice::Read& read : plan.reads) {
    const std::size_t length = static_cast<std::size_t>(read.count * read.size);
    plan.storage.emplace_back(new std::uint8_t[length + 64]());
    const auto address = reinterpret_cast<std::uintptr_t>(plan.storage.back().get());
    plan.buffers.push_back(plan.storage.back().get() + ((64 - address % 64) % 64));
  }
  return plan;
}

// The floor: the recorded reads alone, through the same device interface.
void ReplayLoop(benchmark::State& state, IStorageDevice* device, const ReadPlan* plan) {
  const std::size_t reads = plan->reads.size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < reads; ++i) {
      const RecordingMemoryDevice::Read& read = plan->reads[i];
      benchmark::DoNotOptimize(
          device->ReadSectors(plan->buffers[i], read.first, read.count, read.size));
    }
    benchmark::ClobberMemory();
  }
}

// The facts as blkid spells them: TYPE "vfat", UUID "XXXX-XXXX".
ProbeFacts AsBlkidFacts(const OurFacts& ours) {
  ProbeFacts facts;
  switch (ours.type) {
    case VT_FAT12: case VT_FAT16: case VT_FAT32: facts.type = "vfat"; break;
    case VT_UDF: facts.type = "udf"; break;
    case VT_BITLOCKER: facts.type = "BitLocker"; break;
    default: return facts;
  }
  if (facts.type == "vfat") {
    char uuid[16];
    std::snprintf(uuid, sizeof uuid, "%04X-%04X", static_cast<unsigned>(ours.serial >> 16),
                  static_cast<unsigned>(ours.serial & 0xFFFF));
    facts.uuid = uuid;
    facts.label = ours.label;
  }
  return facts;
}

const char* TypeName(VolumeType type) {
  switch (type) {
    case VT_FAT12: return "FAT12";
    case VT_FAT16: return "FAT16";
    case VT_FAT32: return "FAT32";
    case VT_BITLOCKER: return "BitLocker";
    case VT_UDF: return "UDF";
    default: return "unknown";
  }
}

// Keeps each benchmark's time per iteration, in nanoseconds, by name: the
// fastest repetition when it was repeated, else its one run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  explicit RecordingReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (!best && run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      if (!best && best_.count(name) != 0) continue;
      if (best) best_.insert(name);
      nanoseconds[name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;

 private:
  std::set<std::string> best_;
};

struct Case {
  BenchVolume volume;
  std::unique_ptr<kv::test::MemoryDevice> device;
  std::unique_ptr<BlkidDevice> blkid;
  ReadPlan plan;
};

double Find(const std::map<std::string, double>& times, const std::string& name) {
  const auto it = times.find(name);
  return it == times.end() ? 0.0 : it->second;
}

int Main(int argc, char** argv) {
  // Colour as the library's own reporter would choose it.
  bool color = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
    if (arg == "--benchmark_color=true" || arg == "--benchmark_color=yes") color = true;
  }
  // Ten repetitions of 0.1 s each, shuffled among all the benchmarks so that
  // a busy spell of the machine hits every figure alike, unless the command
  // line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=10";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i)
      if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) {
    args.insert(args.begin() + 1, repetitions);
    if (!given("--benchmark_report_aggregates_only")) args.insert(args.begin() + 1, aggregatesOnly);
  }
  if (!given("--benchmark_min_time")) args.insert(args.begin() + 1, minTime);
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  std::vector<Case> cases;
  for (BenchVolume& volume : MakeBenchVolumes()) {
    cases.push_back(Case{std::move(volume), nullptr, nullptr, {}});
  }
  for (Case& c : cases) {
    c.device = std::make_unique<kv::test::MemoryDevice>(c.volume.bytes.data(), c.volume.bytes.size());
    c.blkid = std::make_unique<BlkidDevice>(c.volume.bytes,
                                            static_cast<std::int64_t>(c.volume.start * 512));
  }
  IFATFileSystemAnalyserModule* linked = LinkedModule();
  IFATFileSystemAnalyserModule* loaded = LoadedModule();
  for (Case& c : cases) c.plan = RecordReads(loaded, c.volume.bytes, c.volume.start);

  // Both sides must find the same facts, or the comparison means nothing.
  bool agree = true;
  for (Case& c : cases) {
    const OurFacts ours = Analyse(linked, c.device.get(), c.volume.start);
    const OurFacts viaLibrary = Analyse(loaded, c.device.get(), c.volume.start);
    const ProbeFacts expected = AsBlkidFacts(ours);
    const ProbeFacts theirs = c.blkid->Facts();
    const bool same = expected.type == theirs.type && expected.label == theirs.label &&
                      expected.uuid == theirs.uuid && viaLibrary.type == ours.type &&
                      viaLibrary.label == ours.label && viaLibrary.serial == ours.serial;
    std::printf("%-24s ours: %-7s label '%s' uuid '%s' | blkid: '%s' label '%s' uuid '%s'  %s\n",
                c.volume.name.c_str(), TypeName(ours.type), expected.label.c_str(),
                expected.uuid.c_str(), theirs.type.c_str(), theirs.label.c_str(),
                theirs.uuid.c_str(), same ? "agree" : "DISAGREE");
    agree = agree && same;
  }
  if (!agree) {
    std::fprintf(stderr, "kv_analyser_bench: the analyser and libblkid disagree\n");
    return 1;
  }

  // The machine may be shared: each figure is the fastest repetition, the
  // one least disturbed by other work.
  const auto fastest = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  };
  for (Case& c : cases) {
    kv::test::MemoryDevice* device = c.device.get();
    BlkidDevice* blkid = c.blkid.get();
    const ReadPlan* plan = &c.plan;
    const std::uint64_t start = c.volume.start;
    benchmark::RegisterBenchmark(("floor/" + c.volume.name).c_str(),
                                 [=](benchmark::State& s) { ReplayLoop(s, device, plan); })
        ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark(("ours_core/" + c.volume.name).c_str(),
                                 [=](benchmark::State& s) { AnalyseLoop(s, linked, device, start); })
        ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark(("ours_dll/" + c.volume.name).c_str(),
                                 [=](benchmark::State& s) { AnalyseLoop(s, loaded, device, start); })
        ->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark(("blkid/" + c.volume.name).c_str(), [=](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(blkid->ProbeReused());
    })->ComputeStatistics("min", fastest);
    benchmark::RegisterBenchmark(("blkid_fresh/" + c.volume.name).c_str(),
                                 [=](benchmark::State& s) {
                                   for (auto _ : s) benchmark::DoNotOptimize(blkid->ProbeFresh());
                                 })
        ->ComputeStatistics("min", fastest);
  }
  RecordingReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The ratio is taken against the cheaper libblkid way, a probe kept from
  // call to call; a fresh probe per call is shown beside it. "ours" is the
  // real .dll as a host loads it; the core build is shown beside it.
  std::printf("\nfastest of the repetitions, nanoseconds per call\n");
  std::printf("%-24s %5s %8s %8s %8s %9s %9s %8s %11s  %s\n", "case", "reads", "floor",
              "ours", "core", "blkid", "fresh", "ours/flr", "blkid/ours", "targets");
  bool met = true;
  int measured = 0;
  for (const Case& c : cases) {
    const std::string& n = c.volume.name;
    const double floor = Find(reporter.nanoseconds, "floor/" + n);
    const double core = Find(reporter.nanoseconds, "ours_core/" + n);
    const double dll = Find(reporter.nanoseconds, "ours_dll/" + n);
    const double blkid = Find(reporter.nanoseconds, "blkid/" + n);
    const double fresh = Find(reporter.nanoseconds, "blkid_fresh/" + n);
    if (floor <= 0 || core <= 0 || dll <= 0 || blkid <= 0) continue;  // filtered out
    ++measured;
    const double overFloor = std::max(core, dll) / floor;
    const double cheaper = blkid / std::max(core, dll);
    const double wanted = n == kChainCase ? kChainTargetRatio : kTargetRatio;
    const bool ok = overFloor <= kFloorTarget && cheaper >= wanted;
    met = met && ok;
    std::printf("%-24s %5zu %8.1f %8.1f %8.1f %9.1f %9.1f %7.2fx %10.1fx  %s (<= %.0fx, >= %.0fx)\n",
                n.c_str(), c.plan.reads.size(), floor, dll, core, blkid, fresh, overFloor,
                cheaper, ok ? "met" : "MISSED", kFloorTarget, wanted);
  }
  if (measured == 0) return 0;
  std::printf("targets (each analysis <= %.0fx its floor and >= %.0fx cheaper than libblkid, "
              "%s >= %.0fx): %s\n",
              kFloorTarget, kTargetRatio, kChainCase, kChainTargetRatio, met ? "met" : "MISSED");
  return met ? 0 : 2;
}

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
  try {
    return kv::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kv_analyser_bench: %s\n", error.what());
    return 1;
  }
}
