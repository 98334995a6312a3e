#pragma once

#include "core/domains/ray_mask.h"
#include "core/domains/simulation_domain_boundary.h"

#include <cstdint>

namespace Merix::Core {

class Ray;

/// Base of the domains that are closed volumes (box, cylinder): the side of the volume the domain acts on,
/// the priorities that let a particle inside any one of several volumes outrank a deletion by another, and
/// the volume's inside and outside stretches along a traced ray.
class BoundaryDomainVolume : public SimulationDomainBoundary
{
    Q_OBJECT
    Q_PROPERTY(
        SimulationDomainRegion simulationDomainRegion READ simulationDomainRegion WRITE setSimulationDomainRegion)

public:
    /// The side of the volume whose particles the domain handles; key names are stored in scene files.
    enum class SimulationDomainRegion : std::int32_t { Outside = 0, Inside = 1 };
    Q_ENUM(SimulationDomainRegion)

    /// Region Outside, an empty box, green.
    explicit BoundaryDomainVolume(PluginFactory* factory = nullptr);

    SimulationDomainRegion simulationDomainRegion() const { return m_simulationDomainRegion; }
    /// Also shows the region by colour (red inside, green outside) and raises the change flag.
    void setSimulationDomainRegion(SimulationDomainRegion region);
    bool handlesInside() const { return m_simulationDomainRegion == SimulationDomainRegion::Inside; }

    /// "simulationDomainRegion" after the domain base's properties.
    void addProperties() override;
    /// Priority 0 means that the particle lies inside the volume, whatever the region: a handled result ranks
    /// 1 with region Outside, an `ignore` ranks 1 with region Inside.
    int priority(ActionTypeReturnValue result) const override;

    /// The volume's inside and outside stretches along `ray`; the side the domain leaves alone is unclipped,
    /// and `margin` widens it on every face (narrows it when negative).
    virtual RayMask getRayMask(const Ray& ray, float margin) const = 0;

    static constexpr Color32 kOutsideColor { 0, 255, 0, 255 };
    static constexpr Color32 kInsideColor { 202, 47, 33, 255 };

protected:
    SimulationDomainRegion m_simulationDomainRegion = SimulationDomainRegion::Outside;
};

} // namespace Merix::Core
