// The file the interpreter imports as "_merixpy": a loader that starts the OpenMP run time with the engine's wait
// setting and then hands over to the module itself (libMerixPython.so beside it). The run time reads its wait
// settings once, when it is loaded, which is before the module's own code can run: so this file loads neither the
// run time nor the core library, sets the engine's spin count when the user chose none, and only then loads the
// module's library, whose entry it calls. The core library takes the setting out of the environment again once the
// run time has read it.

#include "core/parallel/wait_start.h"

#include <Python.h>

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

PyObject* importError(const std::string& text)
{
    PyErr_SetString(PyExc_ImportError, text.c_str());
    return nullptr;
}

/// True when the process has loaded the OpenMP run time already (a module imported earlier uses it): it then keeps
/// the wait settings it started with.
bool runTimeLoaded()
{
    void* runTime = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (runTime != nullptr)
        dlclose(runTime);
    return runTime != nullptr;
}

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

/// The file of another copy of the module's library that the process has loaded already (a build folder's and an
/// installed package's both on the search path), or empty. Its classes are registered: a second copy would fail on
/// its first class with a message that does not say why.
std::string otherModuleLibrary(const std::string& library)
{
    struct Search
    {
        std::string own;
        std::string other;
    } search { realPath(library), {} };
    dl_iterate_phdr(
        [](dl_phdr_info* loaded, std::size_t, void* data) {
            auto& found = *static_cast<Search*>(data);
            const std::string file = loaded->dlpi_name != nullptr ? loaded->dlpi_name : "";
            const std::size_t slash = file.rfind('/');
            if (file.substr(slash == std::string::npos ? 0 : slash + 1) == "libMerixPython.so"
                && realPath(file) != found.own) {
                found.other = file;
                return 1;
            }
            return 0;
        },
        &search);
    return search.other;
}

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__merixpy()
{
    Dl_info self {};
    if (dladdr(reinterpret_cast<void*>(&PyInit__merixpy), &self) == 0 || self.dli_fname == nullptr)
        return importError("The module _merixpy could not find its own file.");
    std::string library(self.dli_fname);
    library = library.substr(0, library.rfind('/') + 1) + "libMerixPython.so";

    if (const std::string other = otherModuleLibrary(library); !other.empty()) {
        const std::string folder = other.substr(0, other.rfind('/') + 1);
        return importError("The module _merixpy of " + std::string(self.dli_fname)
            + " cannot be loaded: this process has loaded the engine's module of " + folder
            + " already, and two copies of the module cannot be loaded together (import _merixpy or merix as usual: "
              "the second of the two names gives the module the first one loaded).");
    }
    const bool set = !runTimeLoaded() && Merix::Core::OMP::setEngineSpinCount();
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (set)
        Merix::Core::OMP::withdrawEngineSpinCount(); // already done by the core library, unless it was not loaded
    if (module == nullptr) {
        const char* error = dlerror();
        return importError("The module _merixpy could not load its library " + library + ": "
            + (error ? error : "unknown error"));
    }
    using Entry = PyObject* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(module, "PyInit__merixpy"));
    if (entry == nullptr)
        return importError("The library " + library + " has no entry of the module _merixpy.");
    return entry();
}
