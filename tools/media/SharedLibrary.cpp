#include "SharedLibrary.h"

#include <dlfcn.h>

#include <cstring>

namespace fatprobe {

bool LoadLibrarySymbols(const char* soname, const LibrarySymbol* symbols, std::size_t count,
                        void* table, std::string& error) {
  // RTLD_NOW: every symbol of the library bound now, as the build binds its
  // own; RTLD_LOCAL: its symbols stay out of the way of the next library's.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() begins with the name again: "libewf.so.2: cannot open ...".
    const char* reason = dlerror();
    std::string why = reason != nullptr ? reason : "unknown error";
    if (const std::string prefix = std::string(soname) + ": "; why.rfind(prefix, 0) == 0)
      why.erase(0, prefix.size());
    error = std::string(soname) + " cannot be loaded: " + why;
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    void* address = dlsym(handle, symbols[i].name);
    if (address == nullptr) {
      error = std::string(soname) + " has no function " + symbols[i].name +
              " (a version older than fatprobe was built with)";
      dlclose(handle);
      return false;
    }
    // A function's address as dlsym gives it, into a slot of function
    // pointer type.
    std::memcpy(static_cast<char*>(table) + symbols[i].offset, &address, sizeof address);
  }
  return true;
}

}  // namespace fatprobe
