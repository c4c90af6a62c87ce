// What happens when a host loads the module library, and when its process
// ends: each case runs the host program as a fresh process in a folder
// staged with the module and a chosen set of siblings, and reads its report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "StagedFolder.h"

namespace {

using Report = std::map<std::string, std::string>;

const std::string kModule = "KvFATFileSystemAnalyser.dll";

std::filesystem::path Built(const std::string& name) { return kv::test::ExecutableFolder() / name; }

std::string HostName() { return kv::test::ExecutableName("module_host"); }

// A folder with the host and the files named.
void Stage(const kv::test::StagedFolder& folder, const std::vector<std::string>& files) {
  folder.Copy(Built(HostName()));
  for (const std::string& file : files) folder.Copy(Built(file));
}

// Runs the host in `hostFolder` with working directory `workingFolder`.
Report RunHost(const std::filesystem::path& hostFolder, const std::vector<std::string>& arguments,
               const std::filesystem::path& workingFolder) {
  const kv::test::ProcessResult result =
      kv::test::RunProcess(hostFolder / HostName(), arguments, workingFolder);
  EXPECT_EQ(result.exitCode, 0) << "host output:\n" << result.output;
  Report report;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

Report RunHost(const kv::test::StagedFolder& folder, const std::vector<std::string>& arguments) {
  return RunHost(folder.path(), arguments, folder.path());
}

struct SiblingSet {
  const char* name;
  bool error, thread, common;
};

std::vector<std::string> FilesOf(const SiblingSet& set) {
  std::vector<std::string> files{kModule};
  if (set.error) files.push_back("Error.dll");
  if (set.thread) files.push_back("Thread.dll");
  if (set.common) files.push_back("KvCommon.dll");
  return files;
}

const SiblingSet kSiblingSets[] = {
    {"AllSiblings", true, true, true},  {"NoSiblings", false, false, false},
    {"ErrorAlone", true, false, false}, {"ThreadAlone", false, true, false},
    {"KvCommonAlone", false, false, true},
};

std::string SetName(const testing::TestParamInfo<SiblingSet>& info) { return info.param.name; }

class Startup : public testing::TestWithParam<SiblingSet> {};

TEST_P(Startup, LoadsWhatIsPresentAndKeepsItsOwnModuleObject) {
  const SiblingSet& set = GetParam();
  kv::test::StagedFolder folder;
  Stage(folder, FilesOf(set));
  Report report = RunHost(folder, {"startup"});

  EXPECT_EQ(report["module"], "CFATFileSystemAnalyserModule");
  EXPECT_EQ(report["handle_is_hosts"], "1");
  EXPECT_EQ(report["options_at_load"], "00000000");
  EXPECT_EQ(report["thread_before"], "0");
  EXPECT_EQ(report["thread_loaded"], set.thread ? "1" : "0");
  EXPECT_EQ(report["common_loaded"], set.common ? "1" : "0");
  // Nothing was posted, so the Error module has not been needed yet.
  EXPECT_EQ(report["error_loaded"], "0");
  // The sibling counts are read right after the load, before the host
  // first calls GetModule.
  if (set.thread) {
    // Start-up runs inside the platform's loader: it created the module
    // object without waiting for the global lock.
    EXPECT_EQ(report["thread_locks"], "0");
    EXPECT_EQ(report["thread_unlocks"], "0");
  }
  if (set.common) {
    EXPECT_EQ(report["common_queries"], "1");
  }

  // The options set through GetModule's object are the ones the label search
  // reads through the module kept by the start-up self-load: with date
  // checks on, the bad date ahead of the label hides it; time checks alone
  // do not.
  EXPECT_EQ(report["label_off"], "HOSTLABEL");
  EXPECT_EQ(report["label_dates"], "");
  EXPECT_EQ(report["label_times"], "HOSTLABEL");
  // The self-load's own load keeps the library in after the host's goes.
  EXPECT_EQ(report["loaded_after_close"], "1");
}

INSTANTIATE_TEST_SUITE_P(Siblings, Startup, testing::ValuesIn(kSiblingSets), SetName);

class ManyThreads : public testing::TestWithParam<SiblingSet> {};

TEST_P(ManyThreads, AllGetTheOneModuleObject) {
  const SiblingSet& set = GetParam();
  kv::test::StagedFolder folder;
  Stage(folder, FilesOf(set));
  Report report = RunHost(folder, {"threads", "16"});
  EXPECT_EQ(report["distinct"], "1");
  EXPECT_EQ(report["null"], "0");
  EXPECT_EQ(report["class"], "CFATFileSystemAnalyserModule");
  // Created at start-up, without the lock; later calls find it made.
  if (set.thread) {
    EXPECT_EQ(report["thread_locks"], "0");
  }
}

TEST_P(ManyThreads, RacingForTheFirstModuleObjectCreatesOne) {
  // The host's own copy of the object model has no start-up: its threads
  // race for the creation itself.
  const SiblingSet& set = GetParam();
  kv::test::StagedFolder folder;
  Stage(folder, FilesOf(set));
  Report report = RunHost(folder, {"core-race", "16"});
  EXPECT_EQ(report["distinct"], "1");
  EXPECT_EQ(report["null"], "0");
  EXPECT_EQ(report["thread_loaded"], set.thread ? "1" : "0");
  if (set.thread) {
    // Every thread that found no object took the lock; each gave it back.
    EXPECT_GE(std::stoi(report["thread_locks"]), 1);
    EXPECT_EQ(report["thread_locks"], report["thread_unlocks"]);
  }
}

const SiblingSet kThreadSets[] = {{"WithThread", false, true, false},
                                  {"WithoutThread", false, false, false}};

INSTANTIATE_TEST_SUITE_P(Siblings, ManyThreads, testing::ValuesIn(kThreadSets), SetName);

TEST(LibrarySearch, TheWorkingFolderIsNotSearched) {
  kv::test::StagedFolder hostFolder;
  Stage(hostFolder, {kModule});
  kv::test::StagedFolder workingFolder;
  for (const char* sibling : {"Error.dll", "Thread.dll", "KvCommon.dll", "CountingProbe.dll"})
    workingFolder.Copy(Built(sibling));

  Report startup = RunHost(hostFolder.path(), {"startup"}, workingFolder.path());
  EXPECT_EQ(startup["module"], "CFATFileSystemAnalyserModule");
  EXPECT_EQ(startup["thread_loaded"], "0");
  EXPECT_EQ(startup["common_loaded"], "0");
  EXPECT_EQ(startup["label_dates"], "");

  Report load = RunHost(hostFolder.path(), {"load", "CountingProbe"}, workingFolder.path());
  EXPECT_EQ(load["module"], "null");
  // The control: the same name beside the host is found.
  hostFolder.Copy(Built("CountingProbe.dll"));
  load = RunHost(hostFolder.path(), {"load", "CountingProbe"}, workingFolder.path());
  EXPECT_EQ(load["module"], "CountingProbe");
}

TEST(LibrarySearch, SiblingsBesideTheModuleInAnotherFolder) {
  // The host in one folder loads the module by its path in another; the
  // siblings lie beside the module only.
  kv::test::StagedFolder hostFolder;
  Stage(hostFolder, {});
  kv::test::StagedFolder moduleFolder;
  for (const std::string& file : FilesOf(kSiblingSets[0])) moduleFolder.Copy(Built(file));

  Report report =
      RunHost(hostFolder.path(), {"startup", (moduleFolder.path() / kModule).string()},
              hostFolder.path());
  EXPECT_EQ(report["module"], "CFATFileSystemAnalyserModule");
  // Looked up beside the module first: by its full path on Windows, through
  // its RUNPATH of $ORIGIN on Linux.
  EXPECT_EQ(report["thread_loaded"], "1");
  EXPECT_EQ(report["common_loaded"], "1");
  EXPECT_EQ(report["common_queries"], "1");
  EXPECT_EQ(report["label_dates"], "");
}

// The variable that names the loader's search path: set for the children
// while it lives, then put back.
class SearchPathVariable {
 public:
  explicit SearchPathVariable(const std::filesystem::path& folder) {
    if (const char* old = std::getenv(kName)) old_ = old;
    Set((folder.string() + (old_ ? kSeparator + *old_ : std::string())).c_str());
  }
  ~SearchPathVariable() { Set(old_ ? old_->c_str() : nullptr); }
  SearchPathVariable(const SearchPathVariable&) = delete;
  SearchPathVariable& operator=(const SearchPathVariable&) = delete;

 private:
#if defined(_WIN32)
  static constexpr const char* kName = "PATH";
  static constexpr char kSeparator = ';';
  static void Set(const char* value) { _putenv_s(kName, value != nullptr ? value : ""); }
#else
  static constexpr const char* kName = "LD_LIBRARY_PATH";
  static constexpr char kSeparator = ':';
  static void Set(const char* value) {
    if (value != nullptr) setenv(kName, value, 1);
    else unsetenv(kName);
  }
#endif
  std::optional<std::string> old_;
};

TEST(LibrarySearch, SiblingsComeNeitherFromTheSearchPathNorTheWorkingFolder) {
  // The module alone in its folder, the host in another; real siblings
  // planted in a third, which is the working folder and heads the search
  // path (LD_LIBRARY_PATH, PATH). None of them is loaded.
  kv::test::StagedFolder hostFolder;
  Stage(hostFolder, {});
  kv::test::StagedFolder moduleFolder;
  moduleFolder.Copy(Built(kModule));
  kv::test::StagedFolder planted;
  for (const char* sibling : {"Error.dll", "Thread.dll", "KvCommon.dll"}) planted.Copy(Built(sibling));
  const std::string module = (moduleFolder.path() / kModule).string();

  SearchPathVariable searchPath(planted.path());
  Report report = RunHost(hostFolder.path(), {"startup", module}, planted.path());
  EXPECT_EQ(report["module"], "CFATFileSystemAnalyserModule");
  EXPECT_EQ(report["thread_loaded"], "0");
  EXPECT_EQ(report["common_loaded"], "0");
  EXPECT_EQ(report["error_loaded"], "0");

  // Beside the host's executable is the next place after the module's own.
  for (const char* sibling : {"Thread.dll", "KvCommon.dll"}) hostFolder.Copy(Built(sibling));
  report = RunHost(hostFolder.path(), {"startup", module}, planted.path());
  EXPECT_EQ(report["thread_loaded"], "1");
  EXPECT_EQ(report["common_loaded"], "1");
}

TEST(LibrarySearch, ARenamedCopyLoadsItselfAtStartup) {
  // Beside the renamed copy lies the module under its usual name: the
  // start-up self-load must find the copy the host loaded, not that one.
  kv::test::StagedFolder folder;
  Stage(folder, {kModule});
  folder.Copy(Built(kModule), "Renamed.dll");
  Report report = RunHost(folder, {"startup", (folder.path() / "Renamed.dll").string()});
  EXPECT_EQ(report["module"], "CFATFileSystemAnalyserModule");
  // The options the host sets are the ones the label search reads: one copy.
  EXPECT_EQ(report["label_off"], "HOSTLABEL");
  EXPECT_EQ(report["label_dates"], "");
  EXPECT_EQ(report["loaded_after_close"], "1");
}

TEST(LoadModuleName, EmptyNameLoadsTheFileNamedDotDll) {
  kv::test::StagedFolder folder;
  Stage(folder, {});
  EXPECT_EQ(RunHost(folder, {"load", ""})["module"], "null");
  folder.Copy(Built("CountingProbe.dll"), ".dll");
  EXPECT_EQ(RunHost(folder, {"load", ""})["module"], "CountingProbe");
}

// A lock that the caller did not get is not given back: with a Thread module
// whose Lock always answers -1, the module object is still created, once,
// and Unlock is never called. Start-up itself asks for no lock; the race of
// threads creating the object from a library linked into the host does. (The real lock ignores an Unlock while free,
// so only a lock that counts every call shows the slip.)
TEST(RefusedLock, IsNotGivenBack) {
  struct Mode {
    std::vector<std::string> arguments;
    const char* asked;  // refused Locks: none at start-up, at least one in a race
  };
  const Mode modes[] = {{{"startup"}, "0"}, {{"core-race", "8"}, nullptr}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.arguments[0]);
    kv::test::StagedFolder folder;
    Stage(folder, {kModule});
    folder.Copy(Built("RefusingLockProbe.dll"), "Thread.dll");
    Report report = RunHost(folder, mode.arguments);
    EXPECT_EQ(report["thread_loaded"], "1");
    if (mode.asked != nullptr) {
      EXPECT_EQ(report["module"], "CFATFileSystemAnalyserModule");
      EXPECT_EQ(report["label_off"], "HOSTLABEL");
      EXPECT_EQ(report["thread_timeouts"], mode.asked);
    } else {
      EXPECT_EQ(report["distinct"], "1");
      EXPECT_EQ(report["null"], "0");
      EXPECT_GE(std::stoi(report["thread_timeouts"]), 1);
    }
    EXPECT_EQ(report["thread_unlocks"], "0");
  }
}

}  // namespace

// At process exit the module calls into no host object: a host that let its
// event sink go (deleted, out of scope, its memory given back) and returned
// from main ends with status 0, and a sink still in place is not called.
TEST(ProcessExit, TheModuleCallsNoEventSink) {
  for (const char* kind : {"heap", "stack", "unmapped", "static"}) {
    SCOPED_TRACE(kind);
    kv::test::StagedFolder folder;
    Stage(folder, FilesOf(kSiblingSets[0]));
    Report report = RunHost(folder, {"sinks", kind});
    EXPECT_EQ(report["references"], "1");
    EXPECT_EQ(report.count("late_call"), 0u) << report["late_call"];
  }
}
