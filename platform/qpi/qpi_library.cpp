// Loading shared libraries by bare name from the launcher's library directory.
#include "platform/qpi/qpi.h"

#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// $LVX_LIB_DIR, else the directory this library was loaded from.
std::string libraryDirectory() {
    const char* env = getenv("LVX_LIB_DIR");
    if (env && *env) return env;
    Dl_info info{};
    // dladdr finds the file that holds this very function, so the result follows wherever the
    // library was installed.
    if (dladdr(reinterpret_cast<void*>(&qpiLoadLibrary), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        // "/opt/lib/liblumopi.so" gives "/opt/lib"; a library directly in the root keeps the one
        // slash instead of becoming an empty directory.
        if (slash != std::string::npos) return path.substr(0, slash == 0 ? 1 : slash);
    }
    return {};
}

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The size test comes first because the subtraction would wrap for a string shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

extern "C" void* qpiLoadLibrary(const char* name, unsigned int, void*, void*, void*) {
    if (!name || !*name) return nullptr;
    std::string file = name;
    if (file.find('/') != std::string::npos) return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // "q9file" becomes "libq9file.so", while a versioned name such as "libz.so.1" is left alone.
    if (!endsWith(file, ".so") && file.find(".so.") == std::string::npos) file = "lib" + file + ".so";
    std::string dir = libraryDirectory();
    if (!dir.empty()) {
        std::string full = dir + "/" + file;
        // RTLD_NOW makes an unresolved function symbol fail the load here instead of at its first
        // call.
        if (void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

extern "C" void* qpiGetProcAddress(void* h, const char* name) {
    if (!h || !name) return nullptr;
    return dlsym(h, name);
}

extern "C" int qpiFreeLibrary(void* h) {
    if (!h) return QPI_E_ARG;
    return dlclose(h) == 0 ? QPI_OK : QPI_E_STATE;
}
