#pragma once

#include "core/objects/manager.h"

namespace Merix::Core {

/// The manager of the scene's seed points and transform groups.
class TransformManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~TransformManager() override;

    bool init(PluginTable& pluginTable) override;
    /// "Transform"
    QString cachePathSuffix() const override;
};

} // namespace Merix::Core
