#pragma once

#include "core/objects/plugin_factory.h"

#include <QtCore/QString>

namespace Merix::Core {

class Scene;

/// Writes a scene into a file of one format. Plug-ins are owned and called by the `SavingManager`.
class SavingPlugin : public GenericPlugin
{
public:
    SavingPlugin();
    ~SavingPlugin() override;
    SavingPlugin(const SavingPlugin&) = delete;
    SavingPlugin& operator=(const SavingPlugin&) = delete;

    /// True when the file was written completely; a failure is reported by the plug-in and leaves the file that
    /// was at the path before.
    virtual bool saveScene(const QString& path, Scene* scene) = 0;
    /// Why the last saveScene failed (the system's reason where it gave one); empty when the plug-in tells none.
    virtual QString failure() const { return {}; }
    /// The file ending without the dot.
    virtual QString fileEnding() const = 0;
    /// A readable name of the format.
    virtual QString fileTypeName() const = 0;
};

} // namespace Merix::Core
