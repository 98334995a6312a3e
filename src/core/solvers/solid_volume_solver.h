#pragma once

#include "core/objects/node.h"
#include "core/solvers/static_sph_solver.h"

namespace Merix::Core {

/// Particles of a solid's volume for thermal conduction. Its behaviour is not built yet.
class SolidVolumeSolver : public StaticSphSolver
{
    Q_OBJECT

public:
    /// Solid particles are never deleted as stuck; the solid keeps a position-correction component.
    explicit SolidVolumeSolver(PluginFactory* factory)
        : StaticSphSolver(factory)
    {
        setStuckPrevention(false);
        ensureHasPositionCorrectionComponent();
        // Solid particles keep their IDs while their order changes: frames are matched by ID.
        setOrderFrameDataById(true);
        // Only a solid volume source emits a solid's volume; the class name keeps the sources out of this header.
        particleEmitterInputSlot().registerCompatibilityTest([](const ConnectionSlotInterface& other) {
            const Node* node = other.getNode();
            return node && node->inherits("Merix::Core::SolidVolumeSource");
        });
    }

    /// The maximum time step until the solver's own limit arrives.
    double computeRequiredTimestep(double) override { return maxTimestep(); }
};

} // namespace Merix::Core
