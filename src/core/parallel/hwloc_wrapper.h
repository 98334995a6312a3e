#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace Merix::Core {

/// Looks `name` up in `library` (a dlopen handle; null searches what the process has loaded already).
/// Logs "Unable to load <name> from hwloc library!" at critical level and throws std::runtime_error with
/// the same text when the symbol is missing.
void* loadFunction(void* library, const std::string& name);

/// hwloc opened at run time: the library is not linked, so a machine without it still runs (unbound).
/// Every member forwards to the hwloc function of the same name through a table looked up at construction.
class HwlocWrapper
{
public:
    /// Opens "libhwloc.so.15" in `directory`. When that fails, "Could not open library" and "Error: " with
    /// dlerror()'s text go to standard output and the lookups search the process instead; a function found
    /// nowhere throws (see `loadFunction`).
    explicit HwlocWrapper(const std::filesystem::path& directory);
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

    void* m_pLibrary = nullptr;
    std::array<void*, kFunctionCount> m_Functions {};
    int m_L3CacheType = kL3CacheType;
    int m_MachineType = kMachineType;
    int m_PackageType = kPackageType;
    int m_ProcessingUnitType = kProcessingUnitType;
    int m_SetCpubindFlags = 2;
    int m_GetCpubindFlags = 1;
};

} // namespace Merix::Core
