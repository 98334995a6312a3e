#include "core/field_interfaces/force_field.h"

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

ForceField::AbstractCachedFluidData::AbstractCachedFluidData(SphLiquidSolver* solver)
    : m_solver(solver)
{
    if (!solver)
        return;
    const BufferSet& particles = *solver->particlesConst();
    m_positions = particles.getTypedBuffer<Math::vec3f>("Position");
    m_velocities = particles.getTypedBuffer<Math::vec3f>("Velocity");
}

ForceField::AbstractCachedFluidData::~AbstractCachedFluidData() = default;

ForceField::ForceField(PluginFactory* factory)
    : m_forceFieldOutput(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_forceFieldOutput);
}

ForceField::~ForceField() = default;

bool ForceField::makeForceFieldDefaultConnection() const
{
    return true;
}

ExternalForces ForceField::computeRigidForce(const Rigid*) const
{
    return {};
}

std::shared_ptr<ForceField::AbstractCachedFluidData> ForceField::prepareParticleAccelerationAccess(
    SphLiquidSolver* solver)
{
    updateWorldTransform();
    return std::make_shared<AbstractCachedFluidData>(solver);
}

Math::vec3f ForceField::particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const
{
    const Math::vec3f& p = data->position(particleIndex);
    const Math::vec3f& v = data->velocity(particleIndex);
    const Math::vec3d a = acceleration(Math::vec3d(p[0], p[1], p[2]), Math::vec3d(v[0], v[1], v[2]));
    return Math::vec3f(static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]));
}

void ForceField::particleAccelerations(
    unsigned first, std::span<Math::vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const
{
    withRangeWrite(mode, [&](auto write) {
        for (std::size_t k = 0; k < out.size(); ++k)
            write(out[k], particleAcceleration(first + static_cast<unsigned>(k), data));
    });
}

} // namespace Merix::Core
