// A stand-in for the analyser module that breaks its contract in one way:
// CreateVolumeAnalyser answers 0 (success) but never writes the analyser's
// pointer. Built as KvFATFileSystemAnalyser.dll in a folder of its own, so
// that a host placed beside it loads it in place of the real module.
#include <cstring>
#include <initializer_list>

#include <KvFatAnalyser.h>

#if defined(_WIN32)
#define NULL_ANSWER_EXPORT extern "C" __declspec(dllexport)
#else
#define NULL_ANSWER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

class NullAnswerModule final : public IFATFileSystemAnalyserModule {
 public:
  IObject* QueryInterface(const char* name) override {
    for (const char* known : {KVFAT_NAME_FAT_MODULE, KVFAT_NAME_FILE_SYSTEM_MODULE,
                              KVFAT_NAME_MODULE})
      if (name != nullptr && std::strcmp(name, known) == 0) return this;
    return nullptr;
  }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "NullAnswerModule"; }
  const char* GetModuleName() override { return "KvFATFileSystemAnalyser"; }
  LibraryHandle GetLibraryHandle() override { return handle_; }
  std::int32_t CreateVolumeAnalyser(IStorageDevice*, std::uint64_t, IVolumeAnalyser**) override {
    return 0;
  }
  FatAnalyserOptions* GetOptions() override { return &options_; }
  void SetOptions(const FatAnalyserOptions* options) override {
    if (options != nullptr) options_ = *options;
  }
  void SetHandle(LibraryHandle handle) { handle_ = handle; }

 private:
  FatAnalyserOptions options_{};
  LibraryHandle handle_ = nullptr;
};

NullAnswerModule module;

}  // namespace

NULL_ANSWER_EXPORT IModule* KVFAT_CDECL GetModule(LibraryHandle handle) {
  module.SetHandle(handle);
  return &module;
}
