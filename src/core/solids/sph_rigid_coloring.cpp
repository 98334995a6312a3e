// The display colours of a solid's boundary particles: the colouring pass by "coloring", the mesh-colouring state
// with the mesh sensors on the "TriangleMesh" output, the legend rule and the mesh spacing factor.

#include "core/solids/sph_rigid_coloring.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/node.h"
#include "core/particles/particle_provider_impl.h"
#include "core/solids/mesh_sensor_interface.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/spatial/particle_neighbors.h"
#include "core/units/unit_types.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

/// The items of one float column in every cell the solid's chunks name, found on the calling thread before a
/// pass, so that the per-particle quantities look nothing up by name; null for a cell whose column is missing or
/// disabled.
class ColoringColumn
{
public:
    ColoringColumn(const ParticleProvider& solid, const std::string& name)
    {
        const std::size_t numChunks = solid.getNumParticleChunks();
        for (std::size_t c = 0; c < numChunks; ++c) {
            const auto* cell = static_cast<const RigidParticleSubsampling*>(solid.getParticleChunk(c).array);
            if (!m_cells.empty() && m_cells.back().first == cell)
                continue;
            const BufferSet::AbstractBuffer* raw = cell->particlesConst()->findBuffer(name);
            const float* items = nullptr;
            if (raw && raw->isEnabled())
                items = cell->particlesConst()->getTypedBuffer<float>(name)->typedData();
            m_cells.emplace_back(cell, items);
        }
        std::sort(m_cells.begin(), m_cells.end());
        m_cells.erase(std::unique(m_cells.begin(), m_cells.end()), m_cells.end());
    }

    /// `cell` must be one of the cells the chunks named.
    const float* items(const RigidParticleSubsampling& cell) const
    {
        // Without dynamic sampling every chunk lies in the single cell.
        if (m_cells.size() == 1)
            return m_cells.front().second;
        const auto at = std::lower_bound(m_cells.begin(), m_cells.end(), &cell,
            [](const Entry& entry, const RigidParticleSubsampling* key) { return entry.first < key; });
        return at != m_cells.end() && at->first == &cell ? at->second : nullptr;
    }

private:
    using Entry = std::pair<const RigidParticleSubsampling*, const float*>;
    std::vector<Entry> m_cells;
};

/// Whether the base cell of `solid` holds the enabled column `name`.
bool baseCellHasEnabledColumn(const SphRigid& solid, const std::string& name)
{
    const UniformRigidSampling* base = solid.getUniformSamplingForLevel(0);
    if (base->numSubsamplings() == 0)
        return false;
    const BufferSet::AbstractBuffer* column = base->getSubsampling(0)->particlesConst()->findBuffer(name);
    return column && column->isEnabled();
}

float noColoringValue(const RigidParticleSubsampling&, unsigned long)
{
    return 0.0f;
}

} // namespace

void SphRigid::colorizeParticles()
{
    m_MeshColor = color();
    if (getNumParticles() == 0)
        return;
    if (m_MeshColoringActive) {
        // The first sensor of the highest priority, which must be at least 0, colours instead of the solid.
        MeshSensorInterface* chosen = nullptr;
        int best = -1;
        m_triangleMeshOutput.forEachConnectedObject([&chosen, &best](Node* peer) {
            auto* sensor = dynamic_cast<MeshSensorInterface*>(peer);
            if (!sensor || !sensor->enableMeshColoring())
                return;
            const int priority = sensor->getVisualizationPriority();
            if (priority > best) {
                chosen = sensor;
                best = priority;
            }
        });
        if (chosen) {
            chosen->colorizeRigidParticles(this);
            return;
        }
    }
    if (!showParticles() && !m_MeshColoringActive)
        return;

    m_colorGradientUnit = Units::Unit::dimensionless();
    switch (coloring()) {
    case NumberDensityBased:
        colorizeNumberDensities();
        break;
    case MassContributionBased:
        colorizeMassContribution();
        break;
    case MemoryLocationBased:
        colorizeMemoryLocation();
        break;
    case VelocityBased:
        m_colorGradientUnit = Units::Unit(units::velocity::meters_per_second {});
        colorizeVelocityBased();
        break;
    case ThermalBoundaryTypeBased:
        colorizeThermalBoundaryTypeBased();
        break;
    case WettingFilmBased:
        colorizeWettingFilmBased();
        break;
    case RigidNeighborhoodBased:
        colorizeRigidNeighborhoodBased();
        break;
    default:
        // "None", and any value beyond the known modes.
        ParticleRigid::colorizeParticles();
        break;
    }
    setStatisticsChanged();
}

void SphRigid::colorizeNumberDensities()
{
    computeMinMaxVolumeScaleFactor();
    colorizeRigidParticles(QStringLiteral("Number Density"), static_cast<float>(1.0 / m_maxVolumeScale),
        static_cast<float>(1.0 / m_minVolumeScale),
        [](const RigidParticleSubsampling& cell, unsigned long i) { return 1.0f / cell.volumeScales()[i]; });
}

void SphRigid::colorizeMassContribution()
{
    computeMinMaxVolumeScaleFactor();
    const auto density = static_cast<float>(this->density());
    colorizeRigidParticles(QStringLiteral("Mass Scale"), static_cast<float>(m_minVolumeScale * density),
        static_cast<float>(density * m_maxVolumeScale),
        [density](const RigidParticleSubsampling& cell, unsigned long i) { return cell.volumeScales()[i] * density; });
}

void SphRigid::colorizeMemoryLocation()
{
    const bool lazy = usesLazySampling();
    // One past the largest index: the level's cell slots, or the particles of the single cell.
    const std::size_t count = lazy ? m_samplings.front()->numSubsamplings() : singularParticles(false)->numItems();
    colorizeRigidParticles(QStringLiteral("Memory Location"), 0.0f, static_cast<float>(count),
        [lazy](const RigidParticleSubsampling& cell, unsigned long i) {
            return lazy ? static_cast<float>(cell.cellIndex()) : static_cast<float>(i);
        });
}

void SphRigid::colorizeVelocityBased()
{
    // The extrema of the squared speeds: two roots for the range instead of one per particle.
    const auto squaredSpeed = [](const RigidParticleSubsampling& cell, unsigned long i) {
        const Math::vec3f v = cell.particleVelocity(static_cast<std::uint32_t>(i));
        return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    };
    const auto [minimum, maximum] = getMinMax<RigidParticleSubsampling>(squaredSpeed);
    colorizeRigidParticles(QStringLiteral("Velocity"), std::sqrt(minimum), std::sqrt(maximum),
        [squaredSpeed](
            const RigidParticleSubsampling& cell, unsigned long i) { return std::sqrt(squaredSpeed(cell, i)); });
}

void SphRigid::colorizeThermalBoundaryTypeBased()
{
    switch (thermodynamicSystemType()) {
    case kConstantTemperature:
        m_colorGradientUnit = Units::Unit(units::temperature::celsius {});
        if (baseCellHasEnabledColumn(*this, "temperature"))
            m_thermoSolver->colorizeThermalBoundaryTypeBased();
        else
            colorizeRigidParticles(QStringLiteral("Temperature"), 25.0f, 25.0f,
                [](const RigidParticleSubsampling&, unsigned long) { return 25.0f; });
        break;
    case kConstantHeatflux:
        m_colorGradientUnit = Units::Unit(Units::Types::WattsPerSquareMeter {});
        if (baseCellHasEnabledColumn(*this, "Heat flux"))
            m_thermoSolver->colorizeThermalBoundaryTypeBased();
        else
            colorizeRigidParticles(QStringLiteral("Heat flux"), 0.0f, 0.0f, noColoringValue);
        break;
    default:
        // The other types have no boundary value: the colours and the legend stay.
        break;
    }
}

void SphRigid::colorizeWettingFilmBased()
{
    const QString label = QStringLiteral("Wetting Film");
    if (filmMax() == 0.0) {
        colorizeRigidParticles(label, 0.0f, 0.0f, noColoringValue);
        return;
    }
    // A cell that stores no film yet (its column disabled) counts as dry.
    const ColoringColumn films(*this, "FilmMasses");
    const auto film = [&films](const RigidParticleSubsampling& cell, unsigned long i) {
        const float* masses = films.items(cell);
        if (!masses)
            return 0.0f;
        // Below a capacity of one particle's film the mass is shown relative to the particle's capacity, with
        // the factor that scales a particle's maximum film.
        const float capacity = 0.7f * cell.volumeScales()[i];
        return capacity < 1.0f ? masses[i] / capacity : masses[i];
    };
    const auto [minimum, maximum] = getMinMax<RigidParticleSubsampling>(film);
    colorizeRigidParticles(label, minimum, maximum, film);
}

void SphRigid::colorizeRigidNeighborhoodBased()
{
    // The stored neighbours in cells of solids (providers with an object mask) of each particle.
    const auto rigidNeighbors = [](const RigidParticleSubsampling& cell, unsigned long i) {
        if (i >= cell.m_ownNeighbors.size() || i >= cell.m_externalNeighbors.size())
            return 0.0f;
        if ((cell.m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return 0.0f;
        const ExternalNeighborInfo& external = cell.m_externalNeighbors[i];
        const std::uint16_t end = external.m_size;
        std::uint32_t count = 0;
        external.forEachGroup(std::min(external.m_firstRigidGroup, end), end,
            [&count](const ParticleColliderInterface* object, std::uint16_t, std::uint16_t entries) {
                if (object && object->objectMask() != 0)
                    count += entries;
            });
        return static_cast<float>(count);
    };
    const auto [minimum, maximum] = getMinMax<RigidParticleSubsampling>(rigidNeighbors);
    colorizeRigidParticles(QStringLiteral("Rigid Neighbors"), minimum, maximum, rigidNeighbors);
}

void SphRigid::updateMeshColoringState()
{
    const bool wasActive = m_MeshColoringActive;
    m_MeshColoringActive = m_hasMeshColoring && coloring() != None;
    m_MeshColoringFromSensor = false;
    m_triangleMeshOutput.forEachConnectedObject([this](Node* peer) {
        const auto* sensor = dynamic_cast<const MeshSensorInterface*>(peer);
        if (sensor && sensor->enableMeshColoring()) {
            m_MeshColoringActive = true;
            m_MeshColoringFromSensor = true;
        }
    });
    // The solid keeps its collider objects for post-processing while its mesh is coloured.
    if (m_MeshColoringActive != wasActive) {
        if (m_MeshColoringActive)
            increasePostprocessingColliderUseCount();
        else
            decreasePostprocessingColliderUseCount();
    }
    m_colorsOutdated = true;
}

bool SphRigid::showColorGradient() const
{
    switch (colorGradientVisibility()) {
    case ShowColorGradient::Never:
        return false;
    case ShowColorGradient::Dynamically:
        return (showParticles() || m_hasMeshColoring) && !m_MeshColoringFromSensor && m_colorMapper.m_keys.size() >= 2
            && coloring() != None && getNumParticles() > 0;
    default:
        return true;
    }
}

double SphRigid::meshColoringSpacingFactor() const
{
    return noBoundaryGap() ? 2.0 : 1.0;
}

} // namespace Merix::Core
