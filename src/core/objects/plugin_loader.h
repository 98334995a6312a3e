#pragma once

#include "core/utility/host_build_check.h"

#include <filesystem>
#include <string>

namespace Merix::Core {

class PluginFactory;

/// One opened plug-in library and its entry function `CreatePluginFactory`. Closing the library (destroying
/// the loader) must come after every factory and object made from it is gone.
class PluginLoader
{
public:
    /// Opens the library with lazy binding and looks up the entry function; a library that cannot be
    /// opened is reported ("Could not load <path>\ndlopen failed:\n<reason>") and leaves the loader empty.
    explicit PluginLoader(const std::filesystem::path& path);
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    /// Both the library and its entry function are there.
    bool isValid() const;
    /// A new factory from the entry function (owned by the caller), or null when the loader is not valid or
    /// the library made none.
    PluginFactory* createFactory() const;

    /// ".so"
    static std::string dynamicLibraryFileExtension();

private:
    using CreateFunction = PluginFactory* (*)();

    void* m_handle = nullptr;
    CreateFunction m_createFactory = nullptr;
};

} // namespace Merix::Core
