#pragma once

#include "core/objects/manager.h"

namespace Merix::Core {

/// The manager of the scene's mesh, motion, statistic and point-cloud resources.
class ResourceManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~ResourceManager() override;

    bool init(PluginTable& pluginTable) override;
    /// Registers the mesh resource factory.
    void loadStatics(PluginTable& pluginTable);
    /// "Resources"
    QString cachePathSuffix() const override;
};

} // namespace Merix::Core
