// The thermal boundary of a solid: its type, the predicates of heat exchange and the import of per-particle
// values from a connected point cloud, which the static thermal boundary file of the sampling cache keeps
// across resamplings.

#include "core/solids/sph_rigid.h"

#include "core/field_interfaces/scalar_buffer_export_interface.h"
#include "core/particles/particle_receiver.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

using Type = ThermoEnums::ThermodynamicSystemType;

} // namespace

void SphRigid::finalizeCreatedSubsampling(RigidParticleSubsampling* cell)
{
    ParticleRigid::finalizeCreatedSubsampling(cell);
    if (m_thermoSolver && cell && (!cell->sampling() || cell->sampling()->isSimulationLevel()))
        m_thermoSolver->createBoundaryBuffers(*cell);
}

void SphRigid::setThermodynamicSystemType(Type type)
{
    const Type old = thermodynamicSystemType();
    if (type == old)
        return;
    const std::function<void()> guard = createSamplingTypeChangedGuard();
    m_thermoSolver->setThermodynamicSystemType(type);
    if (guard)
        guard();
    const Type now = thermodynamicSystemType();
    if (now == kConstantHeatflux && old != kConstantHeatflux)
        registerParticleNormalUser();
    else if (old == kConstantHeatflux && now != kConstantHeatflux)
        unregisterParticleNormalUser();
    enableDisableProperties();
}

bool SphRigid::thermallyInteracting(const ParticleReceiver* solver) const
{
    return thermallyInteractsWithOtherObjects() && solver && solver->thermallyInteractsWithOtherObjects();
}

void SphRigid::importTensorFields()
{
    const Type type = thermodynamicSystemType();
    const std::string name = objectName().toStdString();
    if (type != kConstantTemperature && type != kConstantHeatflux)
        throwCritical<std::runtime_error>(
            "No valid quantity type found for the point cloud connected to object " + name);
    const TensorFieldEnums::QuantityType wanted
        = type == kConstantTemperature ? TensorFieldEnums::Temperature : TensorFieldEnums::HeatFlux;
    // The point clouds are the fields that export a scalar per position.
    ScalarBufferExportInterface* cloud = nullptr;
    bool candidate = false;
    m_tensorFieldInput.forEachConnectedObject([&](TensorFieldInterface* field) {
        if (field && field->quantityType() == wanted) {
            candidate = true;
            cloud = dynamic_cast<ScalarBufferExportInterface*>(field);
        }
    });
    if (!candidate || !cloud)
        throwCritical<std::runtime_error>("No valid point cloud connected to object " + name);

    regenerateParticles(false);
    RigidParticleSubsampling* cell = singularSubsampling(false);
    BufferSet::TypedBuffer<float>* column = nullptr;
    if (cell)
        column = cell->particleSet().getTypedBuffer<float>(
            type == kConstantTemperature ? "temperature" : "Heat flux", true);
    if (!column || !column->isEnabled())
        throwCritical<std::runtime_error>(
            "Enable thermodynamics for object " + name + " before applying a thermal quantity.");

    BufferSet::TypedBufferRef<float> target;
    target.bind(column);
    const double uniform = type == kConstantTemperature ? temperature() : heatFlux();
    cloud->exportScalarToBuffer(uniform, static_cast<unsigned long>(cell->getNumParticles()),
        BufferSet::TempTypedBufferRef<const Math::vec3f>(
            static_cast<const BufferSet::AbstractBuffer*>(cell->particleSet().findBuffer("Position"))),
        target);

    m_colorsOutdated = true;
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
    saveStaticThermalBoundary();
}

} // namespace Merix::Core
