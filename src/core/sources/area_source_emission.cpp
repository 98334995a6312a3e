// The area source's emission: when a layer (or drop) is due, how fast it leaves, where its particles start and
// which velocity the particles near the opening keep; with the values that survive a restart.

#include "core/sources/area_source.h"

#include "core/buffers/typed_buffer.h"
#include "core/domains/outflow_domain.h"
#include "core/particles/particle_receiver.h"
#include "core/solids/sph_rigid.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/math/matrix_utils.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <units.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kSmall = 2.220446049250313e-15;
constexpr double kLayerTolerance = 1e-10;

Math::matrix44f unitScaleWorldTransform(const Spatial& spatial)
{
    return Math::cast<float>(Math::MatrixUtils::worldTransform(
        spatial.storedGlobalPosition(), spatial.storedGlobalOrientation().normalized(), Math::vec3d(1.0, 1.0, 1.0)));
}

Math::quatf storedOrientationAsFloat(const Spatial& spatial)
{
    const Math::quatd& q = spatial.storedGlobalOrientation();
    return Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
}

/// A count from a double: NaN and negative values are 0, values beyond `limit` are `limit`.
std::uint64_t countFromDouble(double v, double limit)
{
    if (!(v > 0.0))
        return 0;
    return static_cast<std::uint64_t>(std::min(v, limit));
}

/// The source's own motion at the world point `w`: linear, angular and scaling velocity.
struct SourceMotion
{
    Math::vec3d linear;
    Math::vec3d angular;
    Math::vec3d scaling;
    Math::vec3d centre;

    bool still() const
    {
        const Math::vec3d zero(0.0, 0.0, 0.0);
        return linear == zero && angular == zero && scaling == zero;
    }

    Math::vec3f at(const Math::vec3f& w) const
    {
        const Math::vec3d r(w[0] - centre[0], w[1] - centre[1], w[2] - centre[2]);
        const Math::vec3d spin(angular[1] * r[2] - angular[2] * r[1], angular[2] * r[0] - angular[0] * r[2],
            angular[0] * r[1] - angular[1] * r[0]);
        return Math::vec3f(static_cast<float>(linear[0] + spin[0] + scaling[0] * r[0]),
            static_cast<float>(linear[1] + spin[1] + scaling[1] * r[1]),
            static_cast<float>(linear[2] + spin[2] + scaling[2] * r[2]));
    }
};

OutflowDomain* connectedDomain(const FlowRateSlot::Input& slot)
{
    OutflowDomain* found = nullptr;
    slot.forEachConnectedObject([&found](OutflowDomain* domain) {
        if (!found)
            found = domain;
    });
    return found;
}

} // namespace

// Emission decision and speed.

bool AreaSource::active() const
{
    return ParticleSource::active() && !finiteVolumeReached();
}

bool AreaSource::finiteVolumeReached() const
{
    return m_finiteVolume && m_emittedVolume >= m_volume;
}

double AreaSource::maxSpeed() const
{
    switch (m_velocityProfile) {
    case PipeFlow:
        return 2.0 * m_internalInflowSpeed;
    case VelocityField:
        return m_velocityFieldMaxSpeed;
    default:
        return m_internalInflowSpeed;
    }
}

double AreaSource::mapLocalPosToSpeed(const Math::vec3f& p) const
{
    switch (m_velocityProfile) {
    case Uniform:
        return m_internalInflowSpeed;
    case PipeFlow: {
        // The pipe-flow area is always the circle, whose diameter is the smaller in-plane scale.
        const double radius = std::min(scaleZ(), scaleX()) * 0.5;
        const float squared = p[0] * p[0] + p[2] * p[2];
        return (1.0 - static_cast<double>(squared) / (radius * radius)) * maxSpeed();
    }
    default:
        return getSpeedFromVelocityField(p);
    }
}

Math::vec3f AreaSource::integratedParticleVelocity(const Math::vec3f& velocity, float t) const
{
    const Math::vec3f g = globalExternalAcceleration();
    return Math::vec3f(velocity[0] + g[0] * t, velocity[1] + g[1] * t, velocity[2] + g[2] * t);
}

void AreaSource::updateInternalInflowSpeed()
{
    if (!m_sourceArea)
        return;
    const double area = m_sourceArea->getSourceArea();
    if (OutflowDomain* domain = flowRateConnected() ? connectedDomain(m_flowRateSlot) : nullptr) {
        const double volume = domain->volumeToEmit(area);
        const double dt = scene() ? sceneContext()->sceneState().m_timeStep : 0.0;
        double rate = 0.0;
        if (volume >= 0.0 && dt > 0.0)
            rate = std::min(volume / dt, domain->targetFlowRate());
        m_targetVolumeRate = rate;
        // Drops cover at most 70 % of the area, so they must be faster than Q / A.
        m_internalInflowSpeed = area > 0.0 ? std::max(m_inflowSpeed, rate / area * 1.4285714285714286) : m_inflowSpeed;
        return;
    }
    if (m_emitType == Rain) {
        m_internalInflowSpeed = m_inflowSpeed;
        m_targetVolumeRate = m_rainInflowUnit == RainInflowUnit::precipitationHeight
            ? m_precipitationHeight / 60000.0 * area
            : m_volumeFlowRate;
        if (m_targetVolumeRate > area * 0.7 * m_internalInflowSpeed)
            throwCritical<std::runtime_error>("Unable to achieve the volume flow rate for " + objectName().toStdString()
                + ". You can fix this by increasing outflow velocity or outflow area or decreasing volume flow rate / "
                  "precipitation height.");
        return;
    }
    prepareVelocityFieldIfNecessary();
    // The layers carry this area times the mean speed: with a profile other than uniform the particles are
    // emitted at their own speeds, so the discretised area alone would miss the set rate (a pipe flow by a fifth
    // at 10 particles across).
    const double flowArea = m_sourceArea->getDiscretizedFlowArea();
    if (m_inflowUnit == InflowUnit::volumeFlowRate) {
        if (m_sourceArea->getNumParticlesPerLayer() >= 1.0 && flowArea > 0.0) {
            m_targetVolumeRate = m_volumeFlowRate;
            m_internalInflowSpeed = m_volumeFlowRate / flowArea;
        } else {
            qWarning().noquote() << "[" << objectName() << "]"
                                 << " Unable to achieve volume flow rate because number of emitted particles is zero!";
            m_internalInflowSpeed = 0.0;
            m_targetVolumeRate = 0.0;
        }
    } else if (m_correctDiscretizationError) {
        // Without a particle the discretised area is 0 and no speed carries the exact area's flow.
        m_targetVolumeRate = flowArea > 0.0 ? area * m_inflowSpeed : 0.0;
        m_internalInflowSpeed = flowArea > 0.0 ? m_targetVolumeRate / flowArea : 0.0;
    } else {
        m_internalInflowSpeed = m_inflowSpeed;
        m_targetVolumeRate = flowArea * m_inflowSpeed;
    }
}

double AreaSource::computeEmissionIntervalConst() const
{
    if (dropEmission()) {
        if (std::abs(m_targetVolumeRate) < kSmall)
            return 0.0;
        return m_rainDropDistribution.expectedDropVolume() / m_targetVolumeRate;
    }
    const double speed = maxSpeed();
    if (std::abs(speed) < kSmall) {
        if (behavior() == NodeState::active)
            qWarning().noquote() << "Mass flow of " + objectName() + " is zero as inflow speed is zero.";
        return 0.0;
    }
    return sourceSpacing() / speed;
}

bool AreaSource::emitLayer(const double& time) const
{
    if (finiteVolumeReached())
        return false;
    if (m_lastEmissionTime < 0.0)
        return true;
    return time >= m_lastEmissionTime + computeEmissionIntervalConst() + kLayerTolerance;
}

void AreaSource::resetLastEmissionTime()
{
    m_lastEmissionTime = -1.0;
    if (scene())
        m_resetTime = sceneContext()->sceneState().m_time;
}

void AreaSource::synchronizeValues(const SceneState& state)
{
    updateWorldTransform();
    if (active() && m_sourceArea) {
        m_sourceArea->updateArea(m_backPlane);
        if (dropEmission())
            m_rainDropDistribution.resampleBaseDrops();
        updateInternalInflowSpeed();
    }
    if (receiver() && (!active() || std::abs(m_targetVolumeRate) < kSmall)) {
        // A paused source stays on its grid: it resumes with at most one layer of delay, not a burst.
        const double interval = computeEmissionIntervalConst();
        const double behind = (state.m_time - kLayerTolerance) - m_lastEmissionTime;
        if (interval > kLayerTolerance && m_lastEmissionTime >= 0.0) {
            if (behind > 0.0)
                m_lastEmissionTime += std::floor(behind / interval) * interval;
        } else {
            resetLastEmissionTime();
        }
    }
    if (consoleDebug())
        qInfo() << objectName() << "Calling synchronize values at time " << state.m_time;
    if (!m_backPlane)
        return;
    m_backPlane->setBehavior(active() ? NodeState::active : NodeState::inactive);
    m_backPlane->setLinearVelocity(linearVelocity());
    m_backPlane->setAngularVelocity(angularVelocity());
    m_backPlane->setScalingVelocity(scaleVelocity());
    m_backPlane->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 0.0));
    m_backPlane->setPosition(Math::vec3d(0.0, 0.0, 0.0));
    if (consoleDebug()) {
        qInfo() << objectName() << "Synchronize backplane: The linear/anuglar velocity of source are"
                << linearVelocity() << angularVelocity();
        qInfo() << objectName() << "Backplane velocities are (lin/ang/scale): " << m_backPlane->linearVelocity()
                << m_backPlane->angularVelocity() << m_backPlane->scalingVelocity();
    }
}

bool AreaSource::sourceEmitsAtTime(const SceneState& state) const
{
    if (!receiver() || !m_sourceArea)
        return false;
    if (!dropEmission()) {
        const std::uint64_t perLayer = countFromDouble(m_sourceArea->getNumParticlesPerLayer(), 1.8e19);
        if (particleLimitInParticles() < perLayer) {
            try {
                checkParticleLimit(perLayer);
            } catch (const ParticleLimitException& error) {
                logCritical(
                    "Exception when generating particles for " + objectName().toStdString() + ": " + error.what());
                return false;
            }
        }
    }
    if (!active() || std::abs(m_internalInflowSpeed) < kSmall)
        return false;
    if (std::abs(computeEmissionIntervalConst()) < kSmall)
        return false;
    return emitLayer(state.m_time);
}

double AreaSource::cflEmissionTime(const SceneState& state) const
{
    // The limit must see this step's speed; the manager asks before the sources' own update.
    const_cast<AreaSource*>(this)->synchronizeValues(state);
    if (!sourceEmitsAtTime(state))
        return kNoTimeStepLimit;
    return sourceSpacing() / maxSpeed();
}

// Emission.

void AreaSource::releaseDrop()
{
    const std::size_t first = m_particles.numItems();
    const Math::vec2f u = m_haltonSampler.samplePoint(m_layerCount);
    const Math::vec3f anchor = m_sourceArea->getRandomAreaSample(u);
    const RainDropDistribution::Drop& drop = m_rainDropDistribution.getRandomBaseDrop();
    auto* positions = m_particles.getTypedBuffer<Math::vec3f>("Position");
    m_particles.resize(first + drop.size());
    Math::vec3f* p = positions->typedData() + first;
    for (std::size_t j = 0; j < drop.size(); ++j)
        p[j] = Math::vec3f(drop[j][0] + anchor[0], drop[j][1] + anchor[1], drop[j][2] + anchor[2]);
}

void AreaSource::rearrangeLayer(std::size_t firstIndex, double layerTime)
{
    if (m_lastEmissionTime < 0.0)
        return;
    const double s = sourceSpacing();
    const double top = maxSpeed();
    Math::vec3f* positions = m_particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
    m_removedLayerItems.clear();
    for (std::size_t i = firstIndex; i < m_particles.numItems(); ++i) {
        const double speed = mapLocalPosToSpeed(positions[i]);
        if (speed == top)
            continue;
        const double period = s / speed;
        const double a = (layerTime - m_firstEmissionTime) / period;
        const double b = (m_lastEmissionTime - m_firstEmissionTime) / period;
        if (std::floor(a) > std::floor(b) && std::abs(speed) >= kSmall)
            positions[i][1] = static_cast<float>(positions[i][1] - (a - std::floor(a)) * s);
        else
            m_removedLayerItems.push_back(static_cast<unsigned int>(i));
    }
    if (m_removedLayerItems.empty())
        return;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers())
        if (column->isEnabled())
            column->swapToEnd(m_removedLayerItems);
    m_particles.resize(m_particles.numItems() - m_removedLayerItems.size());
}

void AreaSource::emitNow(const SceneState& state, const double&)
{
    if (!m_sourceArea)
        return;
    const double t = state.m_time;
    const double interval = computeEmissionIntervalConst();
    updateWorldTransform();
    const Math::matrix44f world = unitScaleWorldTransform(*this);
    const bool drops = dropEmission();
    OutflowDomain* domain = flowRateConnected() ? connectedDomain(m_flowRateSlot) : nullptr;
    const double area = m_sourceArea->getSourceArea();
    const double particleVolumeOfReceiver = receiver() ? receiver()->particleVolume() : 0.0;
    double emitted = 0.0;
    // A uniform layer on a regular grid needs no release pass: the emission pass computes its local positions.
    SourceLayerGrid grid;
    const bool gridLayers = !drops && m_velocityProfile == Uniform && m_sourceArea->layerGrid(grid);
    m_layers.clear();
    while (emitLayer(t)) {
        if (domain && domain->volumeToEmit(area) <= emitted)
            break;
        // Without an interval the clock cannot advance: one layer at most.
        if (!(interval > kLayerTolerance) && !m_layers.empty())
            break;
        const double layerTime = m_lastEmissionTime < 0.0 ? m_resetTime : m_lastEmissionTime + interval;
        const std::size_t first = m_particles.numItems();
        if (drops) {
            releaseDrop();
        } else if (gridLayers) {
            m_particles.resizeForOverwrite(first + grid.count(), m_layerColumns);
        } else {
            m_sourceArea->releaseParticleLayer(&m_particles);
            if (m_velocityProfile != Uniform)
                rearrangeLayer(first, layerTime);
        }
        const double volume = particleVolumeOfReceiver * static_cast<double>(m_particles.numItems() - first);
        emitted += volume;
        m_emittedVolume += volume;
        ++m_layerCount;
        m_layers.emplace_back(first, layerTime);
        m_lastEmissionTime = layerTime;
    }

    Math::vec3f* positions = m_particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
    Math::vec3f* velocities = m_particles.getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    const Math::vec3f g = receiver() ? globalExternalAcceleration() : Math::vec3f(0.0f, 0.0f, 0.0f);
    const Math::quatf orientation = storedOrientationAsFloat(*this);
    const SourceMotion motion { linearVelocity(), angularVelocity(), scaleVelocity(), storedGlobalPosition() };
    const bool moving = !motion.still();
    const SourceArea* sourceArea = m_sourceArea.get();
    // The rectangle, circle and seed-point areas emit straight down at one speed: one velocity for the layer.
    const bool uniformDirection = sourceArea->hasUniformScriptedDirection();
    const bool constantVelocity = uniformDirection && m_velocityProfile == Uniform;
    const double uniformSpeed = m_internalInflowSpeed;
    const Math::vec3f constant
        = orientation.rotatedVector(Math::vec3f(0.0f, static_cast<float>(-1.0 * uniformSpeed), 0.0f));
    const Math::vec3f down(0.0f, -1.0f, 0.0f);
    const std::pair<std::size_t, double>* layers = m_layers.data();
    const std::size_t layerCount = m_layers.size();
    const auto count = static_cast<std::int64_t>(m_particles.numItems());
    // A rigid transform has the bottom row (0, 0, 0, 1): its divide is by 1 exactly and can go.
    const bool affine = world(3, 0) == 0.0f && world(3, 1) == 0.0f && world(3, 2) == 0.0f && world(3, 3) == 1.0f;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Each thread writes only its own items; nothing in here allocates, logs or throws.
#pragma omp parallel default(shared)
    {
        // Private copies: the stores through positions and velocities cannot alias them, so they stay in registers.
        const Math::matrix44f toWorld = world;
        const Math::vec3f e0 = constant;
        const Math::vec3f gravity = g;
        const SourceLayerGrid cells = grid;
        // The thread's items are contiguous: find its first layer (and grid cell) once, then walk forward.
        std::size_t layer = layerCount;
        std::size_t next = kNone;
        double age = 0.0;
        float fage = 0.0f;
        // With one velocity for the layer, its shift and (for a still source) its velocity are the layer's too.
        Math::vec3f shift(0.0f, 0.0f, 0.0f);
        Math::vec3f layerVelocity(0.0f, 0.0f, 0.0f);
        std::int32_t column = 0;
        std::int32_t row = 0;
        const auto enter = [&](std::size_t entered) {
            layer = entered;
            age = t - layers[layer].second;
            fage = static_cast<float>(age);
            next = layer + 1 < layerCount ? layers[layer + 1].first : kNone;
            shift = Math::vec3f(
                static_cast<float>(e0[0] * age), static_cast<float>(e0[1] * age), static_cast<float>(e0[2] * age));
            layerVelocity = Math::vec3f((e0[0] + 0.0f) + gravity[0] * fage, (e0[1] + 0.0f) + gravity[1] * fage,
                (e0[2] + 0.0f) + gravity[2] * fage);
        };
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (layer == layerCount) {
                enter(static_cast<std::size_t>(std::upper_bound(layers, layers + layerCount, index,
                                                   [](std::size_t item, const std::pair<std::size_t, double>& entry) {
                                                       return item < entry.first;
                                                   })
                    - layers - 1));
                if (gridLayers) {
                    const std::size_t local = index - layers[layer].first;
                    column = static_cast<std::int32_t>(local % static_cast<std::size_t>(cells.nx));
                    row = static_cast<std::int32_t>(local / static_cast<std::size_t>(cells.nx));
                }
            }
            while (index >= next) {
                enter(layer + 1);
                column = 0;
                row = 0;
            }
            Math::vec3f p;
            if (gridLayers) {
                p = cells.at(column, row);
                if (++column == cells.nx) {
                    column = 0;
                    ++row;
                }
            } else {
                p = positions[index];
            }
            Math::vec3f w;
            if (affine) {
                for (int r = 0; r < 3; ++r)
                    w[r] = toWorld(r, 0) * p[0] + toWorld(r, 1) * p[1] + toWorld(r, 2) * p[2] + toWorld(r, 3);
            } else {
                w = transformPointInline(toWorld, p);
            }
            if (constantVelocity) {
                positions[index] = Math::vec3f(w[0] + shift[0], w[1] + shift[1], w[2] + shift[2]);
                if (!moving) {
                    velocities[index] = layerVelocity;
                    continue;
                }
            }
            Math::vec3f e = e0;
            if (!constantVelocity) {
                const double speed = mapLocalPosToSpeed(p);
                const Math::vec3f d = uniformDirection ? down : sourceArea->getScriptedVelocityDirection(w);
                e = orientation.rotatedVector(Math::vec3f(static_cast<float>(d[0] * speed),
                    static_cast<float>(d[1] * speed), static_cast<float>(d[2] * speed)));
                positions[index] = Math::vec3f(w[0] + static_cast<float>(e[0] * age),
                    w[1] + static_cast<float>(e[1] * age), w[2] + static_cast<float>(e[2] * age));
            }
            const Math::vec3f m = moving ? motion.at(w) : Math::vec3f(0.0f, 0.0f, 0.0f);
            velocities[index] = Math::vec3f(
                e[0] + m[0] + gravity[0] * fage, e[1] + m[1] + gravity[1] * fage, e[2] + m[2] + gravity[2] * fage);
        }
    }

    setInitialTemperatures();
    addParticlesToSolver(maxSpeed(), true);
    m_particles.resize(0);

    if (m_emittedVolumeItem) {
        m_emittedVolumeItem->updateForAverageReduction();
        m_emittedVolumeItem->logFloat(static_cast<float>(m_emittedVolume));
    }
    setInternalDoubleStatistic(m_emittedVolume, m_emittedVolumeItems.upper, m_emittedVolumeItems.lower);
    setInternalDoubleStatistic(m_lastEmissionTime, m_lastEmissionTimeItems.upper, m_lastEmissionTimeItems.lower);
    setInternalDoubleStatistic(static_cast<double>(m_layerCount), m_layerCountItems.upper, m_layerCountItems.lower);
}

Math::vec3f AreaSource::pointVelocity(const Math::vec3f& w, const Math::vec3f&) const
{
    // A uniform profile has one speed everywhere: no need to find the point in the source frame.
    const double speed = m_velocityProfile == Uniform ? m_internalInflowSpeed : mapLocalPosToSpeed(getLocalPosition(w));
    const Math::vec3f d = m_sourceArea ? m_sourceArea->getScriptedVelocityDirection(w) : Math::vec3f(0.0f, -1.0f, 0.0f);
    // toWorldVelocity, inline: the solver asks this for every scripted particle.
    const Math::vec3f e = storedOrientationAsFloat(*this).rotatedVector(Math::vec3f(
        static_cast<float>(d[0] * speed), static_cast<float>(d[1] * speed), static_cast<float>(d[2] * speed)));
    const SourceMotion motion { linearVelocity(), angularVelocity(), scaleVelocity(), storedGlobalPosition() };
    if (motion.still())
        return e;
    const Math::vec3f m = motion.at(w);
    return Math::vec3f(e[0] + m[0], e[1] + m[1], e[2] + m[2]);
}

// Velocity field.

double AreaSource::getSpeedFromVelocityField(const Math::vec3f& p) const
{
    if (!m_velocityField)
        return 0.0;
    try {
        const Math::vec3f q = unitScaleWorldTransform(*this) * p;
        const Math::vec3d v
            = m_velocityField->getVectorAtPos(Math::vec3d(q[0], q[1], q[2]), Math::vec3d(0.0, 0.0, 0.0));
        const Math::vec3d n = storedGlobalOrientation().rotatedVector(Math::vec3d(0.0, -1.0, 0.0));
        return std::abs(v[0] * n[0] + v[1] * n[1] + v[2] * n[2]);
    } catch (...) {
        // Called from the emission's parallel loop: a failing field gives no speed, silently.
        return 0.0;
    }
}

void AreaSource::prepareVelocityFieldIfNecessary()
{
    if (m_velocityProfile != VelocityField || m_velocityFieldMaxSpeed > 0.0 || !m_sourceArea)
        return;
    BufferSet layer;
    layer.addUniqueBuffer<Math::vec3f>("Position", true, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_sourceArea->releaseParticleLayer(&layer);
    const Math::matrix44f world = unitScaleWorldTransform(*this);
    m_velocityField = getConnectedTensorField(TensorFieldEnums::QuantityType::Velocity);
    if (!m_velocityField)
        return;
    try {
        m_velocityField->prepareAccess();
        const Math::vec3f* p = layer.getTypedBuffer<Math::vec3f>("Position")->typedData();
        for (std::size_t i = 0; i < layer.numItems(); ++i) {
            const Math::vec3f q = world * p[i];
            const Math::vec3d v
                = m_velocityField->getVectorAtPos(Math::vec3d(q[0], q[1], q[2]), Math::vec3d(0.0, 0.0, 0.0));
            m_velocityFieldMaxSpeed
                = std::max(m_velocityFieldMaxSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
    } catch (...) {
        logCritical("Ignoring connected velocity field because an error occured!");
    }
}

// Lifecycle.

void AreaSource::reset()
{
    m_layerCount = 0;
    m_emittedVolume = 0.0;
    setAndSaveFirstEmissionTime(-1.0);
    resetLastEmissionTime();
    resetMaxSpeed();
    if (consoleDebug())
        qInfo() << objectName() << "resetted.";
}

void AreaSource::prepareForSimulation()
{
    if (m_sourceArea)
        m_sourceArea->prepareForSimulation();
    if (!scene())
        return;
    synchronizeValues(sceneContext()->sceneState());
    const double t = sceneContext()->sceneState().m_time;
    m_resetTime = t;
    if (m_firstEmissionTime < 0.0)
        setAndSaveFirstEmissionTime(t);
    if (m_reloadInternalStatistics || behavior() == NodeState::inactive) {
        const auto at = static_cast<float>(t);
        m_emittedVolume = loadInternalDoubleStatistic("Emitted volume", at, 0.0);
        m_lastEmissionTime = loadInternalDoubleStatistic("Last emission time", at, -1.0);
        if (m_lastEmissionTime >= 0.0)
            m_lastEmissionTime = std::max(m_lastEmissionTime, t - computeEmissionIntervalConst());
        // A stored count out of range (or NaN) would make the conversion undefined.
        m_layerCount = countFromDouble(std::round(loadInternalDoubleStatistic("Layer count", at, 0.0)), 1.8e19);
        if (m_firstEmissionTime > m_resetTime)
            setAndSaveFirstEmissionTime(m_resetTime);
        m_reloadInternalStatistics = false;
    }
    const double s = sourceSpacing();
    const double samples = m_sourceArea ? m_sourceArea->getSourceArea() / (s * s) : 0.0;
    std::uint64_t n = countFromDouble(samples, 1048576.0);
    if (n > 1048575)
        n = 1048576;
    else
        n = std::max<std::uint64_t>(n + (n & 1U), 2);
    if (n != m_haltonSampler.blockLength())
        m_haltonSampler = SaltedHaltonSampler<2, float>(n);
}

Constants::ReturnType AreaSource::loadFrameData(const SceneState& state)
{
    m_reloadInternalStatistics = true;
    return ParticleSource::loadFrameData(state);
}

// Values kept across runs.

void AreaSource::registerStatistics()
{
    ParticleSource::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Scalar = units::dimensionless::scalar;
    m_emittedVolumeItem = registerStatistic<units::volume::cubic_meters, float>(
        Identifier("Emitted Volume", StatisticType::Cumulative()), " ");
    const auto hidden = [this](const char* name, const char* suffix) {
        StatisticRegisterItemBase* item
            = registerStatistic<Scalar, float>(Identifier(std::string(name) + suffix, StatisticType::None()), " ");
        item->setHiddenImpl(true);
        return item;
    };
    m_emittedVolumeItems = { hidden("Emitted volume", "_1"), hidden("Emitted volume", "_2") };
    m_lastEmissionTimeItems = { hidden("Last emission time", "_1"), hidden("Last emission time", "_2") };
    m_layerCountItems = { hidden("Layer count", "_1"), hidden("Layer count", "_2") };
}

void AreaSource::setInternalDoubleStatistic(
    double value, StatisticRegisterItemBase* upper, StatisticRegisterItemBase* lower)
{
    if (!upper || !lower)
        return;
    const auto [high, low] = splitDouble(value);
    upper->updateForAverageReduction();
    upper->logFloat(high);
    lower->updateForAverageReduction();
    lower->logFloat(low);
}

double AreaSource::loadInternalDoubleStatistic(const std::string& name, float time, double fallback) const
{
    using Identifier = StatisticMetaInfo::Identifier;
    // The lower key: blending two rows would turn a half beside an infinite neighbour into NaN.
    const std::optional<float> upper = loadStatisticNew(Identifier(name + "_1", StatisticType::None()), time, true);
    const std::optional<float> lower = loadStatisticNew(Identifier(name + "_2", StatisticType::None()), time, true);
    if (!upper || !lower)
        return fallback;
    return joinDouble(*upper, *lower);
}

QString AreaSource::firstEmissionTimePath() const
{
    return m_firstEmissionTimeFile ? m_firstEmissionTimeFile->absolutePath() : QString();
}

void AreaSource::setAndSaveFirstEmissionTime(double time)
{
    m_firstEmissionTime = time;
    const MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation() && world.ownNodeIndex() != 0)
        return;
    if (m_velocityProfile == Uniform)
        return;
    const QString path = firstEmissionTimePath();
    // Without a scene directory there is nowhere to keep it yet; the value stays in memory.
    if (path.isEmpty())
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The shortest text that reads back as the same double: a rounded anchor would shift the emission grid.
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof(text), time);
    SaveFile file(path);
    if (!openReplacing(file) || file.write(text, written.ptr - text) != written.ptr - text || !commitWhole(file)) {
        const QString reason = fileSystemReason(file.targetPath(), file.errorString());
        // A run from a later frame places its emissions on the grid this time anchors: one that was not kept fails
        // the run that starts emitting. The mark of a reset only logs: the reset goes on.
        if (time >= 0.0)
            throwSolverDataWriteFailure(path, reason);
        logCritical(QStringLiteral("Writing solver data to disk failed for file location: %1 (%2)")
                        .arg(path, reason)
                        .toStdString());
        return;
    }
    if (consoleDebug())
        qInfo() << objectName() << "Saved first emission time" << time;
}

void AreaSource::loadFirstEmissionTime()
{
    if (m_velocityProfile == Uniform)
        return;
    const QString path = firstEmissionTimePath();
    // As the scene file: a FIFO would keep the reader waiting for a writer.
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty())
        qWarning().noquote() << objectName() + QStringLiteral(": the first emission time ") + path
                + QStringLiteral(" cannot be read: ") + cause;
    QFile file;
    FileReadRefusal refusal;
    if (openDataFile(file, path, QIODevice::ReadOnly, &refusal)) {
        std::istringstream in(file.read(64).toStdString());
        in.imbue(std::locale::classic());
        double value = 0.0;
        if (in >> value)
            m_firstEmissionTime = value;
    }
    if (consoleDebug())
        qInfo() << objectName() << "Loaded first emission time" << m_firstEmissionTime;
}

std::pair<float, float> AreaSource::splitDouble(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return { std::bit_cast<float>(static_cast<std::uint32_t>(bits >> 32U)),
        std::bit_cast<float>(static_cast<std::uint32_t>(bits & 0xffffffffU)) };
}

double AreaSource::joinDouble(float upper, float lower)
{
    const std::uint64_t bits = (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(upper)) << 32U)
        | std::bit_cast<std::uint32_t>(lower);
    return std::bit_cast<double>(bits);
}

} // namespace Merix::Core
