// Linked into each shared library that carries its own copy of libstdc++.
// That copy allocates an emergency buffer for exceptions when the library
// is loaded, and nothing frees it: a host that unloads the library and
// loads it again would lose the buffer each time. The runtime's own release
// function frees it (and forgets it, so a second call does nothing); a
// destructor function runs after the library's static destructors, when
// no code of the library throws any more.
namespace __gnu_cxx {
void __freeres();
}

__attribute__((destructor)) static void ReleaseCarriedRuntime() { __gnu_cxx::__freeres(); }
