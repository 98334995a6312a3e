#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

namespace Merix::Core {

/// The factory of one object class. Objects keep a pointer to the factory that created them (not owned).
class PluginFactory : public QObject
{
    Q_OBJECT

public:
    ~PluginFactory() override;

    /// The registered name of the object class the factory creates.
    virtual QString pluginName() = 0;
    /// The category of the factory's objects: 0 object groups, 1 to 12 "Solvers", "Sources", "Boundary
    /// Domains and Conditions", "Solids", "Force Fields", "Rendering", "Lights", "Materials", "Sensors",
    /// "Mesher", "Transformations", "Resources".
    virtual int objectType() = 0;
};

} // namespace Merix::Core
