#pragma once

#include "core/objects/manager.h"

namespace Merix::Core {

class PostProcessingWhitelist;

/// The manager of the fluid surface meshers; saves and loads their frame data.
class GeometryManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~GeometryManager() override;

    /// loadStatics; true.
    bool init(PluginTable& pluginTable) override;
    /// Registers the mesher factory.
    void loadStatics(PluginTable& pluginTable);
    /// "Visualization/Meshes"
    QString cachePathSuffix() const override;

    /// Inactive meshers drop their in-memory data; the others load their frame's data when cached or outside
    /// a simulation. True.
    bool loadFrameData(bool force);
    /// Active meshers save their frame's data (into a folder named after each) during a simulation, or
    /// always when they are post-processors, and record the frame as cached unless the save failed. Needs a
    /// scene.
    void saveFrameData(bool force);
    /// Forgets the cached frames of every mesher; true.
    bool cleanSavedData();
    /// Updates the active meshers that `whitelist` admits.
    void update(const PostProcessingWhitelist& whitelist);
};

} // namespace Merix::Core
