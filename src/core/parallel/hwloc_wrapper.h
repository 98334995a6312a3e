#pragma once

#include "core/utility/host_build_check.h"

#include <array>
#include <filesystem>
#include <string>

namespace Merix::Core {

/// Looks `name` up in `library` (a dlopen handle; null searches what the process has loaded already);
/// null when it is missing.
void* findFunction(void* library, const std::string& name);
/// As `findFunction`, but a missing symbol logs "Unable to load <name> from hwloc library!" at critical
/// level and throws std::runtime_error with the same text.
void* loadFunction(void* library, const std::string& name);

/// hwloc opened at run time: the library is not linked, so a machine without it still runs (unbound).
/// Every member forwards to the hwloc function of the same name through a table looked up at construction;
/// call them only when `isAvailable()`.
class HwlocWrapper
{
public:
    /// The library's file name; the system's copy comes from the Debian package libhwloc15.
    static constexpr const char* kLibraryName = "libhwloc.so.15";

    /// Opens "libhwloc.so.15" in `directory`, and when that fails `systemLibrary` through the dynamic
    /// loader's search path (the installed package); when neither opens, the lookups search the process
    /// itself. Nothing is printed and nothing thrown: `isAvailable()` tells whether every function was
    /// found, `loadErrors()` why not.
    explicit HwlocWrapper(const std::filesystem::path& directory, const std::string& systemLibrary = kLibraryName);
    ~HwlocWrapper();
    HwlocWrapper(const HwlocWrapper&) = delete;
    HwlocWrapper& operator=(const HwlocWrapper&) = delete;

    // hwloc 2's numbering of the object types the topology reads.
    static constexpr int kL3CacheType = 6;
    static constexpr int kMachineType = 0;
    static constexpr int kPackageType = 1;
    static constexpr int kProcessingUnitType = 3;

    int hwloc_topology_init(void** topology);
    int hwloc_topology_load(void* topology);
    void hwloc_topology_destroy(void* topology);
    int hwloc_get_type_depth(void* topology, int type);
    int hwloc_get_depth_type(void* topology, int depth);
    int hwloc_compare_types(int type1, int type2);
    unsigned int hwloc_get_nbobjs_by_depth(void* topology, int depth);
    void* hwloc_get_obj_by_depth(void* topology, int depth, unsigned int index);
    int hwloc_set_cpubind(void* topology, void* cpuset, int flags);
    int hwloc_get_cpubind(void* topology, void* cpuset, int flags);
    void* hwloc_bitmap_alloc();
    void hwloc_bitmap_free(void* bitmap);
    int hwloc_bitmap_isequal(void* bitmap1, void* bitmap2);

    /// The depth of `type`, or of the highest level below where that type would sit when the machine has
    /// no such level (hwloc's published helper of the same name, rebuilt from the table).
    int hwloc_get_type_or_below_depth(void* topology, int type);
    /// Object count of `type`: 0 when the type is absent, -1 when it sits on several levels.
    int hwloc_get_nbobjs_by_type(void* topology, int type);
    /// The cpuset of a topology object.
    void* cpuset(void* object);

    bool isLibraryLoaded() const { return m_pLibrary != nullptr; }
    /// Every function of the table was found.
    bool isAvailable() const { return m_Available; }
    /// The path or name the library was opened from; empty when none opened.
    const std::string& loadedFrom() const { return m_LoadedFrom; }
    /// The loader's reasons, one per attempt, and the first function missing, when not available.
    const std::string& loadErrors() const { return m_LoadErrors; }
    int setCpubindFlags() const { return m_SetCpubindFlags; }
    int getCpubindFlags() const { return m_GetCpubindFlags; }

private:
    enum Function {
        TopologyInit,
        TopologyLoad,
        TopologyDestroy,
        GetTypeDepth,
        GetDepthType,
        CompareTypes,
        GetNbobjsByDepth,
        GetObjByDepth,
        SetCpubind,
        GetCpubind,
        BitmapAlloc,
        BitmapFree,
        BitmapIsequal,
        kFunctionCount
    };

    template <class Signature>
    Signature* function(Function slot) const
    {
        return reinterpret_cast<Signature*>(m_Functions[slot]);
    }

    bool open(const std::string& path);

    void* m_pLibrary = nullptr;
    std::string m_LoadedFrom;
    std::string m_LoadErrors;
    bool m_Available = false;
    std::array<void*, kFunctionCount> m_Functions {};
    int m_L3CacheType = kL3CacheType;
    int m_MachineType = kMachineType;
    int m_PackageType = kPackageType;
    int m_ProcessingUnitType = kProcessingUnitType;
    int m_SetCpubindFlags = 2;
    int m_GetCpubindFlags = 1;
};

} // namespace Merix::Core
