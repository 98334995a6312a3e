#include "core/parallel/hwloc_wrapper.h"

#include "core/utility/error_reporting.h"

#include <hwloc.h>

#include <dlfcn.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

// The numbers above are hwloc 2's; a header of another major version would make them lie.
static_assert(HwlocWrapper::kL3CacheType == HWLOC_OBJ_L3CACHE);
static_assert(HwlocWrapper::kMachineType == HWLOC_OBJ_MACHINE);
static_assert(HwlocWrapper::kPackageType == HWLOC_OBJ_PACKAGE);
static_assert(HwlocWrapper::kProcessingUnitType == HWLOC_OBJ_PU);
static_assert(HWLOC_CPUBIND_THREAD == 2 && HWLOC_CPUBIND_PROCESS == 1);
static_assert(HWLOC_TYPE_DEPTH_UNKNOWN == -1 && HWLOC_TYPE_DEPTH_MULTIPLE == -2);

void* findFunction(void* library, const std::string& name)
{
    // A null handle means RTLD_DEFAULT: the symbols the process has loaded already.
    return dlsym(library != nullptr ? library : RTLD_DEFAULT, name.c_str());
}

void* loadFunction(void* library, const std::string& name)
{
    void* address = findFunction(library, name);
    if (address == nullptr)
        throwCritical<std::runtime_error>("Unable to load " + name + " from hwloc library!");
    return address;
}

HwlocWrapper::HwlocWrapper(const std::filesystem::path& directory, const std::string& systemLibrary)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(directory / kLibraryName, error);
    if (error)
        path = directory / kLibraryName;
    // The copy beside the program first, then the installed one: a Python interpreter or an installed
    // program has no "lib_alt" folder, and binding is only an optimisation.
    if (!open(path.string()))
        open(systemLibrary);

    // In the table's slot order; init, destroy and load are looked up first.
    static constexpr std::array<std::pair<Function, const char*>, kFunctionCount> kNames { {
        { TopologyInit, "hwloc_topology_init" },
        { TopologyDestroy, "hwloc_topology_destroy" },
        { TopologyLoad, "hwloc_topology_load" },
        { GetTypeDepth, "hwloc_get_type_depth" },
        { GetDepthType, "hwloc_get_depth_type" },
        { CompareTypes, "hwloc_compare_types" },
        { GetNbobjsByDepth, "hwloc_get_nbobjs_by_depth" },
        { GetObjByDepth, "hwloc_get_obj_by_depth" },
        { SetCpubind, "hwloc_set_cpubind" },
        { GetCpubind, "hwloc_get_cpubind" },
        { BitmapAlloc, "hwloc_bitmap_alloc" },
        { BitmapFree, "hwloc_bitmap_free" },
        { BitmapIsequal, "hwloc_bitmap_isequal" },
    } };
    for (const auto& [slot, name] : kNames) {
        m_Functions[slot] = findFunction(m_pLibrary, name);
        if (m_Functions[slot] == nullptr) {
            m_LoadErrors += std::string(m_LoadErrors.empty() ? "" : "; ") + name + " not found";
            return;
        }
    }
    m_Available = true;
}

bool HwlocWrapper::open(const std::string& path)
{
    // Deep binding keeps hwloc's calls inside the copy opened here when the process holds another hwloc. The
    // sanitizer runtimes end the process on it, and a host built with one (AddressSanitizer, ThreadSanitizer, ...)
    // loads its runtime whether or not this library was built with it: asked at run time. Every runtime exports
    // this function of their common interface.
    static const bool sanitizerRuntime = dlsym(RTLD_DEFAULT, "__sanitizer_set_report_path") != nullptr;
    m_pLibrary = dlopen(path.c_str(), sanitizerRuntime ? RTLD_NOW : RTLD_NOW | RTLD_DEEPBIND);
    if (m_pLibrary != nullptr) {
        m_LoadedFrom = path;
        return true;
    }
    const char* reason = dlerror();
    m_LoadErrors
        += std::string(m_LoadErrors.empty() ? "" : "; ") + (reason != nullptr ? reason : path + ": not opened");
    return false;
}

HwlocWrapper::~HwlocWrapper()
{
    if (m_pLibrary != nullptr)
        dlclose(m_pLibrary);
}

int HwlocWrapper::hwloc_topology_init(void** topology)
{
    return function<int(void**)>(TopologyInit)(topology);
}

int HwlocWrapper::hwloc_topology_load(void* topology)
{
    return function<int(void*)>(TopologyLoad)(topology);
}

void HwlocWrapper::hwloc_topology_destroy(void* topology)
{
    function<void(void*)>(TopologyDestroy)(topology);
}

int HwlocWrapper::hwloc_get_type_depth(void* topology, int type)
{
    return function<int(void*, int)>(GetTypeDepth)(topology, type);
}

int HwlocWrapper::hwloc_get_depth_type(void* topology, int depth)
{
    return function<int(void*, int)>(GetDepthType)(topology, depth);
}

int HwlocWrapper::hwloc_compare_types(int type1, int type2)
{
    return function<int(int, int)>(CompareTypes)(type1, type2);
}

unsigned int HwlocWrapper::hwloc_get_nbobjs_by_depth(void* topology, int depth)
{
    return function<unsigned int(void*, int)>(GetNbobjsByDepth)(topology, depth);
}

void* HwlocWrapper::hwloc_get_obj_by_depth(void* topology, int depth, unsigned int index)
{
    return function<void*(void*, int, unsigned int)>(GetObjByDepth)(topology, depth, index);
}

int HwlocWrapper::hwloc_set_cpubind(void* topology, void* cpuset, int flags)
{
    return function<int(void*, void*, int)>(SetCpubind)(topology, cpuset, flags);
}

int HwlocWrapper::hwloc_get_cpubind(void* topology, void* cpuset, int flags)
{
    return function<int(void*, void*, int)>(GetCpubind)(topology, cpuset, flags);
}

void* HwlocWrapper::hwloc_bitmap_alloc()
{
    return function<void*()>(BitmapAlloc)();
}

void HwlocWrapper::hwloc_bitmap_free(void* bitmap)
{
    function<void(void*)>(BitmapFree)(bitmap);
}

int HwlocWrapper::hwloc_bitmap_isequal(void* bitmap1, void* bitmap2)
{
    return function<int(void*, void*)>(BitmapIsequal)(bitmap1, bitmap2);
}

int HwlocWrapper::hwloc_get_type_or_below_depth(void* topology, int type)
{
    const int depth = hwloc_get_type_depth(topology, type);
    if (depth != HWLOC_TYPE_DEPTH_UNKNOWN)
        return depth;
    // Walk up from the processing units to the first level that orders above `type`; the level just
    // below it is where the type would sit. The machine level always ends the walk.
    for (int level = hwloc_get_type_depth(topology, m_ProcessingUnitType); level >= 0; --level) {
        if (hwloc_compare_types(hwloc_get_depth_type(topology, level), type) < 0)
            return level + 1;
    }
    return 0;
}

int HwlocWrapper::hwloc_get_nbobjs_by_type(void* topology, int type)
{
    const int depth = hwloc_get_type_depth(topology, type);
    if (depth == HWLOC_TYPE_DEPTH_UNKNOWN)
        return 0;
    if (depth == HWLOC_TYPE_DEPTH_MULTIPLE)
        return -1;
    return static_cast<int>(hwloc_get_nbobjs_by_depth(topology, depth));
}

void* HwlocWrapper::cpuset(void* object)
{
    return object != nullptr ? static_cast<hwloc_obj_t>(object)->cpuset : nullptr;
}

} // namespace Merix::Core
