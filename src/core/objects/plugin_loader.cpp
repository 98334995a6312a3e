#include "core/objects/plugin_loader.h"

#include <QtCore/QDebug>

#include <dlfcn.h>

namespace Merix::Core {

PluginLoader::PluginLoader(const std::filesystem::path& path)
{
    m_handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!m_handle) {
        const char* reason = dlerror();
        qCritical().nospace() << "Could not load " << QString::fromStdString(path.string()) << "\ndlopen failed:\n"
                              << (reason ? reason : "");
        return;
    }
    m_createFactory = reinterpret_cast<CreateFunction>(dlsym(m_handle, "CreatePluginFactory"));
}

PluginLoader::~PluginLoader()
{
    if (m_handle)
        dlclose(m_handle);
}

bool PluginLoader::isValid() const
{
    return m_handle && m_createFactory;
}

PluginFactory* PluginLoader::createFactory() const
{
    return isValid() ? m_createFactory() : nullptr;
}

std::string PluginLoader::dynamicLibraryFileExtension()
{
    return ".so";
}

} // namespace Merix::Core
