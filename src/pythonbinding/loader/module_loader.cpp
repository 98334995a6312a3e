// The file the interpreter imports as "_merixpy": a loader that starts the OpenMP run time with the engine's wait
// setting and then hands over to the module itself (libMerixPython.so beside it). The run time reads its wait
// settings once, when it is loaded, which is before the module's own code can run: so this file loads neither the
// run time nor the core library, sets the engine's spin count when the user chose none, and only then loads the
// module's library, whose entry it calls. The core library takes the setting out of the environment again once the
// run time has read it.

#include "core/parallel/wait_start.h"

#include <Python.h>

#include <dlfcn.h>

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

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__merixpy()
{
    Dl_info self {};
    if (dladdr(reinterpret_cast<void*>(&PyInit__merixpy), &self) == 0 || self.dli_fname == nullptr)
        return importError("The module _merixpy could not find its own file.");
    std::string library(self.dli_fname);
    library = library.substr(0, library.rfind('/') + 1) + "libMerixPython.so";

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
