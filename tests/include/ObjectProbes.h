// Helpers for the object-model tests: implementation classes that count
// their destructions, a host-side outer object that records what it is
// asked, a snapshot of an analyser's results, and the Error module's record
// list as a test reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ErrorObject.h"
#include "FatVolumeAnalyser.h"
#include "MomAggObject.h"
#include "ModuleLoader.h"
#include "MomNew.h"
#include "SiblingContracts.h"

namespace kv::test {

// The real analyser, counting how many of its instances were destroyed.
class CProbeAnalyser : public CFatVolumeAnalyser {
 public:
  static inline int destroyed = 0;
  using CFatVolumeAnalyser::CFatVolumeAnalyser;
  CProbeAnalyser(const CProbeAnalyser&) = default;
  ~CProbeAnalyser() override { ++destroyed; }
};

// The real record, counting destructions. Records have no virtual
// destructor; every counted wrapper deletes itself as its own type, which
// reaches this one.
class CProbeRecord : public CDefaultErrorObject {
 public:
  static inline int destroyed = 0;
  using CDefaultErrorObject::CDefaultErrorObject;
  CProbeRecord(const CProbeRecord&) = default;
  ~CProbeRecord() { ++destroyed; }
};

// A host object used as the outer object of an aggregate. It answers "1"
// with itself, a null name with `aggSide` (null: not aggregated itself) and
// `answeredName` with `answer`; its counting and cloning answer fixed values
// that no inner count can produce, and it records every call.
class FakeOuter : public IObject {
 public:
  static constexpr std::int32_t kAddRefAnswer = 71;
  static constexpr std::int32_t kReleaseAnswer = 70;

  IObject* QueryInterface(const char* name) override {
    queries.push_back(name != nullptr ? name : "<null>");
    if (name == nullptr) return aggSide;
    if (name[0] == '1') return this;
    if (!answeredName.empty() && answeredName == name) return answer;
    return nullptr;
  }
  std::int32_t Release() override {
    ++releases;
    return kReleaseAnswer;
  }
  std::int32_t AddRef() override {
    ++addRefs;
    return kAddRefAnswer;
  }
  IObject* Clone(IObject* outer) override {
    ++clones;
    lastCloneArgument = outer;
    return cloneAnswer;
  }
  const char* GetClassName() override { return "FakeOuter"; }

  bool Untouched() const { return addRefs == 0 && releases == 0 && clones == 0; }

  IObject* aggSide = nullptr;
  std::string answeredName;
  IObject* answer = nullptr;
  IObject* cloneAnswer = nullptr;
  IObject* lastCloneArgument = nullptr;
  int addRefs = 0;
  int releases = 0;
  int clones = 0;
  std::vector<std::string> queries;
};

// Everything an analyser reports, for comparing a copy with its source.
struct AnalyserResults {
  VolumeType type;
  std::uint64_t totalSectors;
  std::string label;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serialNumber;
  std::uint32_t firstDataSector;
  bool operator==(const AnalyserResults&) const = default;
};

inline AnalyserResults ResultsOf(IVolumeAnalyser* analyser) {
  return {analyser->GetVolumeType(),       analyser->GetTotalSectors(),
          analyser->GetVolumeLabel(),      analyser->GetSectorsPerCluster(),
          analyser->GetSerialNumber(),     analyser->GetFirstDataSector()};
}

// Every field of a record, for comparing a copy with its source.
struct RecordFields {
  std::string message;
  std::int32_t code;
  const char* sourceFile;
  std::uint32_t aux1;
  std::uint32_t aux2;
  std::uint32_t line;
  std::uint32_t aux3;
  IModule* reportingModule;
  bool operator==(const RecordFields&) const = default;
};

inline RecordFields FieldsOf(IErrorObject* record) {
  return {record->GetMessageText(), record->GetCode(),  record->GetSourceFile(),
          record->GetAux1(),        record->GetAux2(),  record->GetLine(),
          record->GetAux3(),        record->GetReportingModule()};
}

// The IAggObject side of an aggregate, reached as a holder reaches it.
inline IAggObject* AggSideOf(IObject* mainInterface) {
  return kv::AsAggSide(mainInterface->QueryInterface(nullptr));
}

// The Error module's record list, as a host reads what was posted; null
// when the Error module cannot be loaded. The module is the one the
// reporting path posts to: a second load of the same file gives the same
// library and module object.
inline IErrorRecords* ErrorRecords() {
  static IErrorRecords* const records = [] {
    IModule* error = kv::LoadModule("Error");
    return error != nullptr ? static_cast<IErrorRecords*>(
                                  error->QueryInterface(kv::InterfaceName<IErrorRecords>()))
                            : nullptr;
  }();
  return records;
}

}  // namespace kv::test
