// The boundary particles in world space and the solid's per-step hooks.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/spacing_source_interface.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/utility/math/cpu_features.h"
#include "core/utility/obb.h"

#include <QtCore/QDebug>

#include <algorithm>

namespace Merix::Core {

namespace {

/// x + q·(o + t)·q̄ in double precision, as (w² − u·u)v + 2(u·v)u + 2w(u × v), the order of the quaternion's own
/// rotation, so that the result matches the solid's single-point conversion.
struct WorldSpacePlacement
{
    Math::vec3d pivotTerm;
    Math::vec3d translation;
    double w;
    Math::vec3d u;

    Math::vec3f apply(const Math::vec3f& objectSpace) const
    {
        const double v0 = double(objectSpace[0]) + pivotTerm[0];
        const double v1 = double(objectSpace[1]) + pivotTerm[1];
        const double v2 = double(objectSpace[2]) + pivotTerm[2];
        const double a = w * w - (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        const double b = 2.0 * (u[0] * v0 + u[1] * v1 + u[2] * v2);
        const double tw = 2.0 * w;
        return Math::vec3f(static_cast<float>(a * v0 + b * u[0] + tw * (u[1] * v2 - u[2] * v1) + translation[0]),
            static_cast<float>(a * v1 + b * u[1] + tw * (u[2] * v0 - u[0] * v2) + translation[1]),
            static_cast<float>(a * v2 + b * u[2] + tw * (u[0] * v1 - u[1] * v0) + translation[2]));
    }
};

/// Points [begin, end) of `in` into world space in `out`.
void placeRange(
    const WorldSpacePlacement& placement, const Math::vec3f* in, Math::vec3f* out, std::size_t begin, std::size_t end)
{
    for (std::size_t k = begin; k < end; ++k)
        out[k] = placement.apply(in[k]);
}

/// `placeRange` four doubles wide. The vectoriser keeps each lane's operations and their order and the target has
/// no fused multiply-add to contract them into, so every point is bit for bit the narrow loop's. The narrow loop's
/// two-lane form spends nearly as much on gathering the x, y, z floats of neighbouring points as on the arithmetic:
/// this loop costs about half as much, and the update is bound by it at one thread.
__attribute__((target("avx"))) void placeRangeWide(
    const WorldSpacePlacement& placement, const Math::vec3f* in, Math::vec3f* out, std::size_t begin, std::size_t end)
{
    for (std::size_t k = begin; k < end; ++k)
        out[k] = placement.apply(in[k]);
}

/// Starts loading what the chunk after the current one needs: the cell record of the chunk two ahead (its column
/// pointers) and the first lines of both columns of the next chunk. A solid of many cells keeps each cell's columns
/// in separate small arrays, where every new cell otherwise begins with misses before the processor's own
/// prefetching catches up.
void prefetchAhead(const ParticleProvider::ParticleChunk* table, std::size_t c, std::size_t count)
{
    constexpr std::size_t kLines = 4;
    constexpr std::size_t kLine = 64;
    if (c + 2 < count)
        __builtin_prefetch(table[c + 2].array);
    if (c + 1 >= count)
        return;
    const auto* next = static_cast<const RigidParticleSubsampling*>(table[c + 1].array);
    const auto* in = reinterpret_cast<const char*>(next->objectSpacePositions() + table[c + 1].begin);
    const auto* out = reinterpret_cast<const char*>(next->positionRef().data() + table[c + 1].begin);
    for (std::size_t line = 0; line < kLines; ++line) {
        __builtin_prefetch(in + line * kLine, 0);
        __builtin_prefetch(out + line * kLine, 1);
    }
}
} // namespace

void SphRigid::updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues)
{
    updateWorldTransform();
    m_colorsOutdated = true;
    Math::vec3d pivotTerm = pivot();
    if (applyScaleOnPivot())
        pivotTerm = Math::vec3d(pivotTerm[0] * scale()[0], pivotTerm[1] * scale()[1], pivotTerm[2] * scale()[2]);
    const Math::quatd& q = storedGlobalOrientation();
    // Read once per list: the transform must not change until the lists have run.
    const WorldSpacePlacement placement { pivotTerm, storedGlobalPosition(), q[0], q.vectorPart() };
    const bool wide = Math::processorRunsAvx();
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        auto list = std::make_unique<ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>>(
            OMP::get_max_threads());
        // The chunks are listed once here: asking the level per chunk would sum the earlier cells each time.
        const std::vector<ParticleProvider::ParticleChunk>& chunks = level->refreshParticleChunks();
        if (!chunks.empty()) {
            const ParticleProvider::ParticleChunk* table = chunks.data();
            const std::size_t count = chunks.size();
            list->map(
                count,
                [table, count, placement, wide](std::size_t c) {
                    const ParticleProvider::ParticleChunk& chunk = table[c];
                    auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
                    // The chunks of a thread run in order: the next one is most often this thread's own.
                    prefetchAhead(table, c, count);
                    // Only the chunk that starts a cell marks it, so each cell is marked once.
                    if (chunk.begin == 0)
                        cell->setPositionsConsistentWithCollider(false, false);
                    const Math::vec3f* in = cell->objectSpacePositions();
                    Math::vec3f* out = cell->positionRef().data();
                    if (wide)
                        placeRangeWide(placement, in, out, chunk.begin, chunk.end);
                    else
                        placeRange(placement, in, out, chunk.begin, chunk.end);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
        }
        queues.push_back(std::move(list));
    }
}

void SphRigid::registerParticleNormalUser()
{
    const std::function<void()> guard = createSamplingTypeChangedGuard();
    increaseParticleNormalUserCount();
    if (guard)
        guard();
    if (particleNormalUserCount() == 1 && !isParticleSamplingDirty())
        updateParticleNormals();
}

void SphRigid::unregisterParticleNormalUser()
{
    if (particleNormalUserCount() == 0)
        return;
    if (particleNormalUserCount() == 1)
        if (BufferSet* base = singularParticles(true))
            if (BufferSet::AbstractBuffer* normals = base->findBuffer("objectSpaceNormal");
                normals && normals->isEnabled())
                base->releaseBuffer(normals);
    const std::function<void()> guard = createSamplingTypeChangedGuard();
    decreaseParticleNormalUserCount();
    if (guard)
        guard();
}

void SphRigid::updateParticleNormals()
{
    if (particleNormalUserCount() <= 0)
        return;
    BufferSet* base = singularParticles(true);
    if (!base)
        return;
    // A disabled column keeps the name: it is enabled rather than shadowed by a second one.
    if (BufferSet::AbstractBuffer* normals = base->findBuffer("objectSpaceNormal"))
        base->setBufferEnabled(normals, true);
    else
        base->addUniqueBuffer<Math::vec3f>("objectSpaceNormal", true, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
    computeParticleNormals(0);
}

bool SphRigid::storeExternalNeighbors() const
{
    return behavior() == NodeState::active && rigidType() == dynamic && findComponent<ParticleRigidBodyObject>();
}

void SphRigid::recomputeNormalVectors()
{
    triangleMesh().recomputeNormals();
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
}

OBB SphRigid::computeOBB(const TriangleMeshSlot::Input& slot, const Math::matrix44d& m)
{
    std::vector<SphRigid*> solids;
    std::size_t total = 0;
    slot.forEachConnectedObject([&](SphRigid* solid) {
        if (solid && !solid->m_useAsVirtualFluidParticles) {
            solids.push_back(solid);
            total += solid->triangleMesh().getNumVertices();
        }
    });
    std::vector<Math::vec3f> points(total, Math::vec3f(0.0f, 0.0f, 0.0f));
    std::size_t start = 0;
    for (SphRigid* solid : solids) {
        solid->updateWorldTransform();
        const Math::matrix44d mw = m * solid->transform();
        const IndexedTriMesh& mesh = solid->triangleMesh();
        const Math::vec3f* vertices = mesh.getPositions().data();
        const std::size_t n = mesh.getNumVertices();
        Math::vec3f* out = points.data() + start;
#pragma omp parallel
        {
            const auto [begin, end]
                = BufferSet::threadBlock<std::size_t>(n, OMP::get_num_threads(), OMP::get_thread_num());
            for (std::size_t j = begin; j < end; ++j) {
                const double v[4] = { vertices[j][0], vertices[j][1], vertices[j][2], 1.0 };
                double r[4];
                for (int row = 0; row < 4; ++row)
                    r[row] = mw(row, 0) * v[0] + mw(row, 1) * v[1] + mw(row, 2) * v[2] + mw(row, 3) * v[3];
                out[j] = Math::vec3f(
                    static_cast<float>(r[0] / r[3]), static_cast<float>(r[1] / r[3]), static_cast<float>(r[2] / r[3]));
            }
        }
        start += n;
    }
    return OBB::computeBestFitting(points.data(), points.size());
}

ParticleSolver* SphRigid::firstFluid() const
{
    if (m_particleSpacingInput.size() == 0)
        return nullptr;
    return static_cast<ParticleSpacingSlot::Input::Mirror*>(m_particleSpacingInput.getConnection(0))->getSlotObject();
}

unsigned SphRigid::firstFluidDimension() const
{
    const SpacingSourceInterface* first = spacingSourceOf(firstFluid());
    return first ? first->sourceDimensionExponent() : 3u;
}

double SphRigid::particleVolume() const
{
    const double h = m_spacing;
    const unsigned dimension = firstFluidDimension();
    if (dimension == 2)
        return h * h;
    if (dimension != 3)
        return h;
    return h * h * h;
}

float SphRigid::referenceParticleMass() const
{
    const float mass = static_cast<float>(particleVolume() * density());
    const SpacingSourceInterface* first = spacingSourceOf(firstFluid());
    return first && first->sourceNoBoundaryGap() ? mass + mass : mass;
}

double SphRigid::computeRequiredTimestep(double timestep)
{
    if (thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::None)
        return timestep;
    if (m_thermoSolver->temperatureChangeComputationRequired())
        return std::min(timestep, m_thermoSolver->requiredTimestep());
    return timestep;
}

void SphRigid::prepareForIntegration()
{
    if (!isParticleSamplingDirty())
        updateMassBuffers();
}

Constants::ReturnType SphRigid::setPivot(const Math::vec3d& pivot)
{
    const Constants::ReturnType result = ParticleRigid::setPivot(pivot);
    if (result == Constants::ReturnType::ReturnSuccess)
        setDirtyCollisionShape();
    return result;
}

Constants::ReturnType SphRigid::setScale(const Math::vec3d& scale)
{
    const Constants::ReturnType result = ParticleRigid::setScale(scale);
    if (result == Constants::ReturnType::ReturnSuccess) {
        setDirtySurfaceArea();
        setDirtyParticleSampling(true);
    }
    return result;
}

void SphRigid::updateDynamicBoundaryDomains()
{
    m_dynamicBoundaryDomains.clear();
    m_deletionDomainInput.forEachConnectedObject([this](SimulationDomainBoundary* domain) {
        if (!domain || !domain->handlesRigids() || isStaticDomain(domain))
            return;
        if (m_dynamicParticleDeletion) {
            m_dynamicBoundaryDomains.push_back(domain);
            return;
        }
        qCritical().noquote() << QStringLiteral("Boundary domain ") + domain->objectName()
                + QStringLiteral(" moves in relation to ") + objectName()
                + QStringLiteral(" or has behavior keyframes, but dynamic particle deletion is off. The domain will "
                                 "be ignored, please enable dynamic deletion in the solid ")
                + objectName() + QStringLiteral(" if you wish to consider the domain.");
    });
}

void SphRigid::updateMassBuffers()
{
    const bool on = m_filmMax != 0.0;
    if (on == m_filmMassBuffersEnabled)
        return;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i) {
            RigidParticleSubsampling* cell = level->getSubsampling(i);
            BufferSet::AbstractBuffer* column = cell ? cell->particleSet().findBuffer("FilmMasses") : nullptr;
            // Disabling empties the column: the film is dropped with it.
            if (column && column->isEnabled() != on)
                cell->particleSet().setBufferEnabled(column, on);
        }
    }
    m_filmMassBuffersEnabled = on;
}

} // namespace Merix::Core
