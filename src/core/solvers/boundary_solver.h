#pragma once

#include "core/solvers/merix_solver.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The open-boundary solver: its particles are generated from the liquids' particles near open boundaries. It
/// keeps the boundary settings an open boundary plane hands it and sizes itself from them: a layer
/// 2 · thickness · e thick and at least e wide, e being the spacing factor times the particle spacing.
class BoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    /// How the velocity of a mirrored boundary particle is found; key names are stored in scene files.
    enum VelocityOperation : std::int32_t { copy = 0, project = 1, interpolate = 2 };
    Q_ENUM(VelocityOperation)

    /// The boundary settings, handed over as one record.
    struct Properties
    {
        double thickness = 3.0;
        bool useRestDensity = true;
        VelocityOperation velocityOperation = copy;
        double spacingFactor = 1.025;
        double collisionFactor = 1.15;

        friend bool operator==(const Properties&, const Properties&) = default;
    };

    /// Follows its own world position, orientation, scale and spacing with its geometry.
    explicit BoundarySolver(PluginFactory* factory);

    /// Generates the open-boundary particles from the given liquids' particles; none are generated yet.
    virtual void generateBoundaryParticles(const std::vector<SphLiquidSolver*>& liquids) { static_cast<void>(liquids); }

    /// Made by the open boundary planes only.
    bool denyDefaultConnections() const override { return true; }
    /// As the particle solver's, then the geometry follows; a new spacing is announced also outside an
    /// initialised scene (the planes mirror it).
    void setSpacing(double spacing) override;

    const Properties& properties() const { return m_properties; }
    /// Stores the record, then updateGeometry().
    void setProperties(const Properties& properties);
    /// Sizes the solver to (max(e, sx), 2 · thickness · e, max(e, sz)).
    void updateGeometry();

Q_SIGNALS:
    /// The boundary particles changed.
    void particlesChanged();

private:
    Properties m_properties;
};

} // namespace Merix::Core
