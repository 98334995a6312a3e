#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the force fields; acts on the physical objects connected to its force-field output.
class ForceField : public Spatial
{
    Q_OBJECT

public:
    explicit ForceField(PluginFactory* factory = nullptr);
    ~ForceField() override;

    /// Whether the field is connected to new physical objects by default; true here.
    virtual bool makeForceFieldDefaultConnection() const;
    /// The field's uniform acceleration (m/s²); none unless a field has one. Hides the placed object's own
    /// motion acceleration, which a field does not use.
    virtual Math::vec3d acceleration() const { return Math::vec3d(0.0, 0.0, 0.0); }
    ForceFieldSlot::Output& forceFieldOutputSlot() { return m_forceFieldOutput; }

private:
    ForceFieldSlot::Output m_forceFieldOutput;
};

} // namespace Merix::Core
