#include "core/sources/particle_source.h"

#include "core/buffers/typed_buffer.h"
#include "core/field_interfaces/scalar_buffer_export_interface.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/keyframes.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/particles/particle_receiver.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"

#include <QtCore/QDebug>

#include <units.h>

#include <cmath>
#include <utility>

namespace Merix::Core {

namespace {

/// Calls `body(begin, end)` once per thread of one parallel region over equal contiguous ranges of [0, count),
/// the first `count % threads` threads taking one item more.
template <class F>
void forEachSourceThreadRange(std::size_t count, const F& body)
{
    if (count == 0)
        return;
#pragma omp parallel default(shared)
    {
        const std::size_t threads = static_cast<std::size_t>(OMP::get_num_threads());
        const std::size_t thread = static_cast<std::size_t>(OMP::get_thread_num());
        const std::size_t share = count / threads;
        const std::size_t remainder = count % threads;
        const std::size_t begin = thread * share + std::min(thread, remainder);
        const std::size_t end = begin + share + (thread < remainder ? 1 : 0);
        if (begin < end)
            body(begin, end);
    }
}

Math::quatf orientationAsFloat(const Math::quatd& q)
{
    return Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
}

} // namespace

ParticleSource::ParticleSource(PluginFactory* factory)
    : Source(factory)
    , m_emitterSlot(this, this)
    , m_tensorFieldSlot(this, this)
{
    m_particles.addUniqueBuffer<Math::vec3f>("Position", true, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Math::vec3f>("Velocity", true, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addDisabledUniqueBuffer<float>(
        "temperature", true, &m_temperatureBuffer, static_cast<float>(m_temperature));
    setColor(Color32(255, 228, 181, 255));

    addBuiltInSlot(&m_emitterSlot);
    addBuiltInSlot(&m_tensorFieldSlot);
    m_emitterSlot.registerAddCallback([this](ParticleReceiver* receiver) { connectReceiver(receiver); });
    m_emitterSlot.registerRemoveCallback([this](ParticleReceiver* receiver) { onReceiverRemoved(receiver); });
    m_tensorFieldSlot.registerCompatibilityTest(
        [this](const ConnectionSlotInterface& other) { return acceptsTensorField(other); });
}

ParticleSource::~ParticleSource()
{
    QObject::disconnect(m_spacingConnection);
}

bool ParticleSource::active() const
{
    return m_receiver && m_receiver->allowsParticleEmission() && behavior() == NodeState::active;
}

void ParticleSource::update(const SceneState& state, const double& dt)
{
    synchronizeValues(state);
    if (!sourceEmitsAtTime(state))
        return;
    m_lastEmissionCount = 0;
    emitNow(state, dt);
    if (consoleDebug())
        qInfo().noquote() << QStringLiteral("[") + objectName() + QStringLiteral("] emitted")
                          << static_cast<qulonglong>(m_lastEmissionCount) << "at time" << state.m_time;
}

double ParticleSource::particleRadius() const
{
    return m_receiver ? m_receiver->particleRadius() : 0.0;
}

double ParticleSource::cflEmissionTime(const ParticleSolver* solver, const SceneState& state) const
{
    const ParticleReceiver* receiverSolver = solver;
    if (m_receiver == receiverSolver && active())
        return cflEmissionTime(state);
    return kNoTimeStepLimit;
}

double ParticleSource::cflEmissionTime(const SceneState&) const
{
    return kNoTimeStepLimit;
}

bool ParticleSource::particleShouldRemainScripted(const Math::vec3f&) const
{
    return false;
}

Math::vec3f ParticleSource::pointVelocity(const Math::vec3f&, const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

void ParticleSource::setParticleIndexRange(const std::pair<unsigned int, unsigned int>&) { }

void ParticleSource::setSourceSpacing(double spacing)
{
    // A negative spacing would turn the area counts negative and pile the particles at the origin.
    if (!std::isfinite(spacing) || spacing < kMinimumSpacing) {
        if (spacing < 0.0)
            qWarning().noquote() << objectName() + QStringLiteral(": a negative source spacing (")
                    + QString::number(spacing) + QStringLiteral(") is ignored.");
        return;
    }
    m_sourceSpacing = spacing;
}

void ParticleSource::setParticleLimit(int limit)
{
    // A count of millions of particles: a negative one is no limit a source could keep.
    if (limit < 0) {
        qWarning().noquote() << QStringLiteral("The emission particle limit of \"%1\" must be 0 or more (millions of "
                                               "particles); %2 is refused and it keeps %3.")
                                    .arg(objectName())
                                    .arg(limit)
                                    .arg(m_particleLimit);
        return;
    }
    m_particleLimit = limit;
}

std::uint64_t ParticleSource::particleLimitInParticles() const
{
    // Compared with unsigned estimates, a negative limit would become a huge one: it refuses everything.
    if (m_particleLimit <= 0)
        return 0;
    return static_cast<std::uint64_t>(m_particleLimit) * 1000000u;
}

void ParticleSource::checkParticleLimit(std::uint64_t estimatedParticles, const std::string& hint) const
{
    const std::uint64_t limit = particleLimitInParticles();
    if (estimatedParticles <= limit)
        return;
    const ParticleLimitException error(objectName().toStdString(), estimatedParticles, limit, hint);
    logCritical(error.what());
    throw error;
}

void ParticleSource::setTemperature(double temperature)
{
    // NaN compares unequal to itself, so it always counts as a change.
    if (temperature == m_temperature)
        return;
    m_temperature = temperature;
    updateTemperatureBuffers(false, true);
}

void ParticleSource::connectReceiver(ParticleReceiver* receiver)
{
    QObject::disconnect(m_spacingConnection);
    if (auto* solver = dynamic_cast<ParticleSolver*>(receiver))
        m_spacingConnection
            = QObject::connect(solver, &ParticleSolver::spacingChanged, this, &ParticleSource::setSourceSpacing);
    else if (auto* solid = dynamic_cast<SphRigid*>(receiver))
        m_spacingConnection
            = QObject::connect(solid, &SphRigid::spacingChanged, this, &ParticleSource::setSourceSpacing);
    m_receiver = receiver;
    if (receiver && hasInitializedScene())
        setSourceSpacing(2.0 * receiver->particleRadius());
}

void ParticleSource::onReceiverRemoved(ParticleReceiver* receiver)
{
    if (receiver == m_receiver)
        QObject::disconnect(m_spacingConnection);
    m_receiver = nullptr;
}

Math::vec3f ParticleSource::globalExternalAcceleration() const
{
    if (auto* solver = dynamic_cast<const ParticleSolver*>(m_receiver)) {
        const Math::vec3d a = solver->totalExternalAcceleration();
        return Math::vec3f(static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]));
    }
    logCritical((objectName() + QStringLiteral(" not connected to a fluid")).toStdString());
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

Math::vec3f ParticleSource::externalAcceleration() const
{
    if (!dynamic_cast<const ParticleSolver*>(m_receiver)) {
        logCritical((objectName() + QStringLiteral(" not connected to a fluid")).toStdString());
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    }
    return localFromGlobalDirection(globalExternalAcceleration());
}

void ParticleSource::addParticlesToSolver(double maxSpeed, bool markScripted)
{
    // Counted here: an emitter may empty its set after the hand-over.
    m_lastEmissionCount = m_particles.numItems();
    if (m_particles.numItems() == 0 || !m_receiver)
        return;
    updateTemperatureBuffers(false, false);
    const std::pair<unsigned int, unsigned int> range = m_receiver->addParticles(m_particles, markScripted);
    setParticleIndexRange(range);
    if (auto* solver = dynamic_cast<ParticleSolver*>(m_receiver))
        solver->synchronizeMaximumVelocity(maxSpeed);
}

bool ParticleSource::updateTemperatureBuffers(bool disableOnly, bool refill)
{
    if (!m_receiver)
        return false;
    auto* column = m_particles.getTypedBuffer<float>("temperature");
    const float value = static_cast<float>(m_temperature);
    column->setDefaultValue(value);
    if (disableOnly || !m_receiver->thermodynamicsActive()) {
        if (column->isEnabled())
            m_particles.setBufferEnabled(column, false);
        return false;
    }
    if (!column->isEnabled()) {
        // Enabling sizes the column with default items, which now hold the temperature.
        m_particles.setBufferEnabled(column, true);
    } else if (refill) {
        float* items = column->typedData();
        forEachSourceThreadRange(m_particles.numItems(),
            [items, value](std::size_t begin, std::size_t end) { std::fill(items + begin, items + end, value); });
    }
    return true;
}

void ParticleSource::setInitialTemperatures()
{
    // Only point clouds give a temperature per particle; another temperature field leaves the uniform
    // temperature that the hand-over writes.
    auto* cloud = dynamic_cast<ScalarBufferExportInterface*>(getConnectedTensorField(TensorFieldEnums::Temperature));
    if (!cloud || !updateTemperatureBuffers(false, true))
        return;
    const BufferSet::TempTypedBufferRef<const Math::vec3f> positions(
        std::as_const(m_particles).getTypedBuffer<Math::vec3f>("Position"));
    cloud->exportScalarToBuffer(m_temperature, m_particles.numItems(), positions, m_temperatureBuffer);
}

void ParticleSource::transformParticles()
{
    auto* column = m_particles.getTypedBuffer<Math::vec3f>("Position");
    const Math::matrix44d& world = transform();
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<float>(world[i]);
    Math::vec3f* p = column->typedData();
    forEachSourceThreadRange(m_particles.numItems(), [p, &m](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const float x = p[i][0];
            const float y = p[i][1];
            const float z = p[i][2];
            const float w = m[3] * x + m[7] * y + m[11] * z + m[15];
            p[i] = Math::vec3f((m[0] * x + m[4] * y + m[8] * z + m[12]) / w,
                (m[1] * x + m[5] * y + m[9] * z + m[13]) / w, (m[2] * x + m[6] * y + m[10] * z + m[14]) / w);
        }
    });
}

TensorFieldInterface* ParticleSource::getConnectedTensorField(TensorFieldEnums::QuantityType type) const
{
    TensorFieldInterface* found = nullptr;
    m_tensorFieldSlot.forEachConnectedObject([&found, type](TensorFieldInterface* field) {
        if (field && field->quantityType() == type)
            found = field;
    });
    return found;
}

bool ParticleSource::acceptsTensorField(const ConnectionSlotInterface& other) const
{
    const auto* field = dynamic_cast<const TensorFieldInterface*>(other.getNode());
    if (!field)
        return false;
    if (!isInitialized())
        return true;
    const TensorFieldEnums::QuantityType type = field->quantityType();
    return !getConnectedTensorField(type)
        && (type == TensorFieldEnums::Velocity || type == TensorFieldEnums::Temperature);
}

Math::vec3f ParticleSource::globalFromLocalDirection(const Math::vec3f& direction) const
{
    // Used as stored, without normalising.
    return orientationAsFloat(storedGlobalOrientation()).rotatedVector(direction);
}

Math::vec3f ParticleSource::localFromGlobalDirection(const Math::vec3f& direction) const
{
    return orientationAsFloat(storedGlobalOrientation()).normalized().conjugated().rotatedVector(direction);
}

Math::vec3f ParticleSource::toWorldVelocity(const Math::vec3f& velocity) const
{
    return globalFromLocalDirection(velocity);
}

void ParticleSource::addProperties()
{
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const QString settings = QStringLiteral("Settings");
    PropertyMetaInfo* info = addProperty(QStringLiteral("spacing"), QStringLiteral("source spacing"), settings,
        QStringLiteral("Distance between generated particles. This has no influence on the solver spacing."), true);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("particleLimit"), QStringLiteral("emission particle limit"), settings,
        QStringLiteral("Sets the maximum number of generated mega particles (1 million particles) per emission to "
                       "prevent allocation of too much RAM."),
        false);
    info = addProperty(QStringLiteral("temperature"), QStringLiteral("temperature"), QStringLiteral("Thermodynamics"),
        QStringLiteral("Sets the initial temperature for the generated particles."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::temperature::celsius {}),
        FloatingPointRange<double>::fromType(RangeType::AboveAbsoluteZero));
    Source::addProperties();
}

void ParticleSource::addPropertyGroups()
{
    Source::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
    addChildGroup(QStringLiteral("Thermodynamics"), QStringLiteral("Settings"), false);
}

bool ParticleSource::initInstance(Constants::InitMode mode)
{
    const bool initialized = Source::initInstance(mode);
    if (initialized && mode == Constants::InitMode::New && m_emitterSlot.size() > 0 && m_receiver)
        setSourceSpacing(2.0 * m_receiver->particleRadius());
    return initialized;
}

void ParticleSource::updatePropertiesBasedOnTimestep(double timestep)
{
    Source::updatePropertiesBasedOnTimestep(timestep);
    if (!scene())
        return;
    Keyframes::keyframeVelocities(
        this, &m_linearVelocity, &m_angularVelocity, &m_scaleVelocity, sceneContext()->sceneState().m_time, timestep);
}

} // namespace Merix::Core
