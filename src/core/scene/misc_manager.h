#pragma once

#include "core/objects/manager.h"

namespace Merix::Core {

/// The manager of the scene's object groups.
class MiscManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~MiscManager() override;

    bool init(PluginTable& pluginTable) override;
    /// "Misc"
    QString cachePathSuffix() const override;
};

} // namespace Merix::Core
