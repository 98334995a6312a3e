#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

class ParticleRigidBodyWorld;
class ParticleSolver;
class SphRigid;

/// What the solids read of the particle solvers whose spacing they follow, without the solvers' headers: for a
/// solid, the solvers on its "ParticleSpacing" input (their spacing and dimension, the boundary gap of the SPH
/// solvers, whether a liquid's models use the solid's adhesion or restitution); for the particle rigid-body world,
/// the scene's liquids and their boundary spacing; for both, the connections through which they follow the
/// solvers' changes. ParticleSolver implements it, and the SPH solvers, the liquids, the main liquid and snow
/// refine it; spacingSourceOf() gives it for a solver known by its forward name.
///
/// Its calls are made once per connection, change or liquid, never per particle.
class SpacingSourceInterface
{
public:
    /// The solver's particle spacing and its dimension exponent (1, 2 or 3).
    virtual double sourceSpacing() const = 0;
    virtual unsigned sourceDimensionExponent() const = 0;
    /// Whether the solver is an SPH solver: a solid's "ParticleSpacing" input accepts only these, and only these
    /// give the solid its spacing.
    virtual bool isSphSpacingSource() const { return false; }
    /// Whether the solver is a liquid, whose boundary spacing the particle rigid-body world follows.
    virtual bool isLiquidSpacingSource() const { return false; }
    /// An SPH solver's "noBoundaryGap"; false for the other solvers.
    virtual bool sourceNoBoundaryGap() const { return false; }
    /// The spacing of the boundary particles: half the solver's spacing without a boundary gap, else its spacing.
    virtual double sourceRigidSpacing() const { return sourceSpacing(); }
    /// Whether the solver's models use a solid's "adhesion" (a main liquid whose cohesion model is not CSS) and
    /// its "restitutiveCoefficient" (snow under the impulse boundary model); false for the other solvers.
    virtual bool usesBoundaryAdhesion() const { return false; }
    virtual bool usesBoundaryRestitution() const { return false; }
    /// Connects `solid`, directly, to the changes it follows, and disconnects it again: the boundary spacing of an
    /// SPH solver, the boundary model of snow and the cohesion model of a main liquid. Nothing for the other
    /// solvers.
    virtual void connectBoundarySolid(SphRigid&) { }
    virtual void disconnectBoundarySolid(SphRigid&) { }
    /// Connects the world's spacing, directly and once, to an SPH solver's boundary spacing. Nothing for the
    /// other solvers.
    virtual void connectRigidBodyWorld(ParticleRigidBodyWorld&) { }

protected:
    ~SpacingSourceInterface() = default;
};

/// `solver` as the spacing source it is (null for a null solver), for code that holds the solver only by its
/// forward name. Defined with ParticleSolver.
SpacingSourceInterface* spacingSourceOf(ParticleSolver* solver);
const SpacingSourceInterface* spacingSourceOf(const ParticleSolver* solver);

} // namespace Merix::Core
