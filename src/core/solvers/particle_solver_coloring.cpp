// Display colours of a particle solver's particles: the dispatch by colouring mode and the modes the base
// computes itself. Colouring runs on demand on the viewer's thread, never inside a solver step.

#include "core/solvers/particle_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/composite_property_helper.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/parallel_utils.h"
#include "core/spatial/collider.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <cmath>
#include <stdexcept>
#include <tuple>

namespace Merix::Core {

namespace {

/// The items of an input column, looked up on the calling thread: a missing column, and an existing but disabled
/// one (it has no storage), is "Buffer <name> does not exist!"; another element type "Buffer has wrong type!".
template <class T>
T* usableColumn(BufferSet& set, const std::string& name)
{
    const BufferSet::AbstractBuffer* raw = set.findBuffer(name);
    if (!raw || !raw->isEnabled())
        throwCritical<std::invalid_argument>("Buffer " + name + " does not exist!");
    return static_cast<T*>(set.getTypedBuffer<T>(name)->data());
}

/// Calls `body(i)` for every particle of [0, count) in one parallel region, contiguous blocks per thread.
template <class F>
void forEachParticleStatic(std::size_t count, const F& body)
{
#pragma omp parallel
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::size_t i = begin; i < end; ++i)
            body(i);
    }
}

QString componentPostfix(int component)
{
    return CompositePropertyHelper::getAtomicPropertyPostfixesForVec3().at(component);
}

} // namespace

void ParticleSolver::colorizeParticles()
{
    m_colorMapper.setZeroAlphaOutOfRange(m_renderOnlyInRange);
    m_colorGradientLabel.clear();
    if (getNumParticles() > 0) {
        switch (m_coloring) {
        case None:
            colorizeNone();
            break;
        case VelocityBased:
            colorizeVelocityBased(3);
            break;
        case xVelocityBased:
        case yVelocityBased:
        case zVelocityBased:
            colorizeVelocityBased(m_coloring - xVelocityBased);
            break;
        case PressureBased:
            colorizePressureBased();
            break;
        case DensityBased:
            colorizeDensityBased();
            break;
        case MemoryLocationBased:
            colorizeMemoryLocationBased();
            break;
        case RigidNeighborhoodBased:
            colorizeRigidNeighborhoodBased();
            break;
        case xPositionBased:
        case yPositionBased:
        case zPositionBased:
            colorizePositionBased(m_coloring - xPositionBased);
            break;
        case ParticleTypeBased:
            colorizeParticleTypeBased();
            break;
        case SurfaceParticles:
            colorizeSurfaceParticles();
            break;
        case SurfaceArea:
            colorizeSurfaceArea();
            break;
        case DivergenceBased:
            colorizeDivergenceBased();
            break;
        case VorticityBased:
            colorizeVorticityBased();
            break;
        case TemperatureBased:
            colorizeTemperatureBased();
            break;
        case YPlusBased:
            colorizeYPlusBased();
            break;
        case CSSGradientBased:
            colorizeCSSGradientBased(std::nullopt);
            break;
        case xCSSGradientBased:
        case yCSSGradientBased:
        case zCSSGradientBased:
            colorizeCSSGradientBased(m_coloring - xCSSGradientBased);
            break;
        }
        colorizeHiddenParticles();
    }
    setStatisticsChanged();
}

void ParticleSolver::colorizeNone()
{
    Color32* const colors = usableColumn<Color32>(m_particles, "Color");
    Color32 uniform = color();
    uniform.setAlpha(255);
    forEachParticleStatic(getNumParticles(), [colors, uniform](std::size_t i) { colors[i] = uniform; });
}

void ParticleSolver::colorizeVelocityBased(int component)
{
    const Math::vec3f* const velocities = usableColumn<Math::vec3f>(m_particles, "Velocity");
    if (component < 0 || component > 2) {
        colorizeParticleArray(QStringLiteral("Velocity"), static_cast<float>(m_minVelocity),
            static_cast<float>(m_maxVelocity), [velocities](unsigned int i) {
                const Math::vec3f& v = velocities[i];
                return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            });
        return;
    }
    const auto value = [velocities, component](std::size_t i) { return velocities[i][component]; };
    float minimum = static_cast<float>(m_colorMapper.m_keys.front().m_value);
    float maximum = static_cast<float>(m_colorMapper.m_keys.back().m_value);
    if (m_setColorMapperRange)
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(getNumParticles(), value);
    colorizeParticleArray(QStringLiteral("Velocity ") + componentPostfix(component), minimum, maximum,
        [value](unsigned int i) { return value(i); });
}

void ParticleSolver::colorizePositionBased(int component)
{
    if (component < 0 || component > 2)
        throwCritical<std::invalid_argument>("Position component " + std::to_string(component) + " does not exist!");
    const QString label = QStringLiteral("Position ") + componentPostfix(component);
    const Math::vec3f* const positions = usableColumn<Math::vec3f>(m_particles, "Position");
    const auto value = [positions, component](std::size_t i) { return positions[i][component]; };
    float minimum = static_cast<float>(m_colorMapper.m_keys.front().m_value);
    float maximum = static_cast<float>(m_colorMapper.m_keys.back().m_value);
    if (m_setColorMapperRange)
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(getNumParticles(), value);
    colorizeParticleArray(label, minimum, maximum, [value](unsigned int i) { return value(i); });
}

void ParticleSolver::colorizePressureBased()
{
    const float* const pressures = usableColumn<float>(m_particles, "Pressure");
    colorizeParticleArray(QStringLiteral("Pressure"), static_cast<float>(m_minPressure),
        static_cast<float>(m_maxPressure), [pressures](unsigned int i) { return pressures[i]; });
}

void ParticleSolver::colorizeMemoryLocationBased()
{
    colorizeParticleArray(QStringLiteral("Memory Location"), 0.0f, static_cast<float>(getNumParticles()),
        [](unsigned int i) { return static_cast<float>(i); });
}

void ParticleSolver::colorizeRigidNeighborhoodBased()
{
    if (m_collider && scene()) {
        Collider::ColliderUpdateFlags flags;
        flags.m_mpiPartitioning = false;
        flags.m_loadBalancing = true;
        flags.m_updateSimulationBoundaries = false;
        m_collider->updateNeighbors(currentSceneState().m_time, flags);
    }
    const auto count = [this](std::size_t i) {
        if (i >= m_ownNeighbors.size() || (m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return 0.0f;
        const ExternalNeighborInfo& external = m_externalNeighbors[i];
        std::uint32_t sum = 0;
        external.forEachGroup(
            0, external.m_size, [&sum](const ParticleColliderInterface* object, std::uint16_t, std::uint16_t entries) {
                if (object->objectMask() != 0)
                    sum += entries;
            });
        return static_cast<float>(sum);
    };
    // The pass runs whatever the range switch says; its result counts only with the automatic range.
    const auto [minimum, maximum] = ParallelUtils::getMinMax(getNumParticles(), count);
    colorizeParticleArray(
        QStringLiteral("#Rigid Neighbors"), minimum, maximum, [count](unsigned int i) { return count(i); });
}

void ParticleSolver::colorizeParticleTypeBased()
{
    Color32* const colors = usableColumn<Color32>(m_particles, "Color");
    const std::uint8_t* const flags = usableColumn<std::uint8_t>(m_particles, "Flags");
    const Color32 own = color();
    forEachParticleStatic(getNumParticles(), [colors, flags, own](std::size_t i) {
        if (flags[i] == kFlagDeleted)
            colors[i] = Color32(255, 0, 0, 255);
        else if ((flags[i] & (kFlagScripted | 64)) != 0)
            colors[i] = Color32(0, 255, 0, 255);
        else
            colors[i] = own;
    });
}

void ParticleSolver::colorizeSurfaceArea()
{
    const BufferSet::AbstractBuffer* column = m_particles.findBuffer("surfaceArea");
    if (!column || !column->isEnabled()) {
        colorizeNone();
        return;
    }
    const float* const areas = usableColumn<float>(m_particles, "surfaceArea");
    colorizeParticleArray(QStringLiteral("Surface area"), 0.0f, static_cast<float>(3.0 * m_spacing * m_spacing),
        [areas](unsigned int i) { return areas[i]; });
}

void ParticleSolver::colorizeHiddenParticles()
{
    if (m_renderInactiveParticles)
        return;
    Color32* const colors = usableColumn<Color32>(m_particles, "Color");
    const std::uint8_t* const flags = usableColumn<std::uint8_t>(m_particles, "Flags");
    forEachParticleStatic(getNumParticles(), [colors, flags](std::size_t i) {
        if ((flags[i] & (kFlagScripted | 64)) != 0)
            colors[i].setAlpha(0);
    });
}

// Modes a derived solver supplies: the base reports and colours uniformly.

void ParticleSolver::colorizeDivergenceBased()
{
    qCritical() << objectName() << ": DivergenceBased coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeVorticityBased()
{
    qCritical() << objectName() << ": VorticityBased coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeTemperatureBased()
{
    qCritical() << objectName() << ": temperature-based coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeDensityBased()
{
    qCritical() << objectName() << ": DensityBased coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeCSSGradientBased(std::optional<int>)
{
    qCritical() << objectName() << ": CSSGradientBased coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeYPlusBased()
{
    qCritical() << objectName() << ": y+ coloring not implemented for this solver.";
    colorizeNone();
}

void ParticleSolver::colorizeSurfaceParticles()
{
    qCritical() << objectName() << ": SurfaceParticles coloring not implemented for this solver.";
    colorizeNone();
}

} // namespace Merix::Core
