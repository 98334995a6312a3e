#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"

namespace Merix::Core {

/// One side of a periodic boundary: the plane through the world position whose normal, the local −y axis, faces
/// the liquid's side.
/// Periodic boundary solvers connect two of them and ask each for the box whose particles are cloned to the
/// other plane and the half of it whose particles are moved there; both follow the world pose and the scale.
class PeriodicBoundaryPlane : public Spatial
{
    Q_OBJECT

public:
    explicit PeriodicBoundaryPlane(PluginFactory* factory = nullptr);
    ~PeriodicBoundaryPlane() override;

    /// The local (0, −1, 0) turned by the stored world orientation; the world transform is not brought up to date.
    Math::vec3d normal() const;
    /// The box of the plane's scale about the world position, reaching half the y scale to each side.
    OBB cloningVolume();
    /// The half of the cloning box's thickness shifted by a quarter of the y scale along `direction`: for the
    /// normal or its opposite, the half of the cloning box on that side.
    OBB computeHalfVolume(const Math::vec3d& direction);
    /// The half of the cloning box behind the plane, on the side opposite to the normal: liquid that reaches it has
    /// left the domain through this plane.
    OBB teleportationVolume();

    PeriodicBoundaryDomainSlot::Output& periodicBoundaryDomainOutputSlot() { return m_periodicBoundaryDomainOutput; }

private:
    PeriodicBoundaryDomainSlot::Output m_periodicBoundaryDomainOutput;
};

} // namespace Merix::Core
