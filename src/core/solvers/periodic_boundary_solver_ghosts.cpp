// The periodic boundary's ghosts (rebuild and on-demand column fills) and the teleportation of liquid particles
// across the planes.

#include "core/domains/periodic_boundary_plane.h"
#include "core/parallel/op_list.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/solvers/periodic_plane_mapping.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"

#include <new>
#include <string>
#include <typeindex>

namespace Merix::Core {

// Named, not anonymous: unity batches put several sources into one translation unit.
namespace PeriodicGhosts {

using PeriodicBoundary::apply;
using PeriodicBoundary::isInside;
using Records = std::vector<PeriodicBoundarySolver::ObservedParticle>;

/// Each thread appends to its own kept list.
struct RecordListCreator
{
    std::vector<Records>* lists;
    Records* operator()(int threadIndex) const { return &(*lists)[static_cast<std::size_t>(threadIndex)]; }
};

template <class T>
T* columnData(BufferSet& set, const char* name)
{
    return set.getTypedBuffer<T>(name)->typedData();
}

} // namespace PeriodicGhosts

namespace PG = PeriodicGhosts;

// Ghosts.

void PeriodicBoundarySolver::onPrepareBuildOwnBVH()
{
    generateBoundaryParticles();
}

void PeriodicBoundarySolver::generateBoundaryParticles()
{
    if (behavior() == NodeState::active && isReady())
        generateBoundaryParticlesFromFluidParticles();
}

void PeriodicBoundarySolver::generateBoundaryParticlesFromFluidParticles()
{
    const BufferSet::AbstractBuffer* originalIndexColumn = m_particles.findBuffer(kOriginalIndexColumn);
    if (!originalIndexColumn || !originalIndexColumn->isEnabled())
        return;

    const OBB firstVolume = m_firstPlane->cloningVolume();
    const OBB secondVolume = m_secondPlane->cloningVolume();
    const PeriodicBoundary::Transformer transformer(m_firstPlane, m_secondPlane);
    m_observedParticles.clear();

    BufferSet& fluid = m_fluidSolver->particleColumns();
    const std::size_t fluidCount = fluid.numItems();
    const Math::vec3f* fluidPositions = PG::columnData<Math::vec3f>(fluid, "Position");
    const std::uint8_t* fluidFlags = PG::columnData<std::uint8_t>(fluid, "Flags");
    const int threads = OMP::get_max_threads();
    m_threadRecords.resize(static_cast<std::size_t>(threads));
    for (PG::Records& records : m_threadRecords)
        records.clear();
    {
        ParallelUtils::OpList<unsigned char, PG::RecordListCreator> list(
            threads, PG::RecordListCreator { &m_threadRecords });
        list.mapWithLocalData(fluidCount, [=](std::size_t i, PG::Records*& records) {
            if (fluidFlags[i] == kFlagDeleted)
                return;
            const Math::vec3f p = fluidPositions[i];
            if (PG::isInside(firstVolume, p))
                records->push_back({ i, 0 });
            if (PG::isInside(secondVolume, p))
                records->push_back({ i, 1 });
        });
        // Thread order: ascending fluid index, the first plane's record first, whatever the thread count.
        list.addFold(
            [this](PG::Records*& records) {
                m_observedParticles.insert(m_observedParticles.end(), records->begin(), records->end());
            },
            ParallelUtils::FoldOrdered);
        list.execute();
    }
    m_observedFluidCount = fluidCount;

    const std::size_t n = m_observedParticles.size();
    if (n != getNumParticles()) {
        try {
            m_particles.resize(n);
        } catch (const std::bad_alloc&) {
            logCritical(objectName().toStdString() + " is trying to allocate more memory than the system provides.");
            throw;
        }
        onNumParticlesChanged(true);
    }

    if (n != 0) {
        const ObservedParticle* records = m_observedParticles.data();
        const unsigned int* fluidIds = PG::columnData<unsigned int>(fluid, "ID");
        unsigned int* originalIndex = m_originalIndex.data();
        unsigned int* ids = m_ids.data();
        std::uint8_t* flags = m_flags.data();
        Math::vec3f* positions = PG::columnData<Math::vec3f>(m_particles, "Position");
        const Math::matrix44d firstToSecond = transformer.m_positionFirstToSecond;
        const Math::matrix44d secondToFirst = transformer.m_positionSecondToFirst;
        ParallelUtils::OpList<> list(threads);
        list.map(n, [=](std::size_t j) {
            const ObservedParticle record = records[j];
            const std::size_t i = record.fluidIndex;
            originalIndex[j] = static_cast<unsigned int>(i);
            ids[j] = 2u * fluidIds[i] + record.planeIndex;
            positions[j] = PG::apply(record.planeIndex == 0 ? firstToSecond : secondToFirst, fluidPositions[i]);
            flags[j] = fluidFlags[i];
        });
        list.execute();
    }

    setSortingConsistentWithCollider(false, true);
    Q_EMIT particlesChanged();
}

void PeriodicBoundarySolver::onRequestBuffer(const std::string& bufferName, ParticleSynchronizer::Range)
{
    if (!isReady())
        return;
    const BufferSet::AbstractBuffer* originalIndexColumn = m_particles.findBuffer(kOriginalIndexColumn);
    if (!originalIndexColumn || !originalIndexColumn->isEnabled())
        return;
    BufferSet::AbstractBuffer* own = m_particles.findBuffer(bufferName);
    BufferSet::AbstractBuffer* source = m_fluidSolver->particleColumns().findBuffer(bufferName);
    if (!own || !source || !own->isEnabled() || !source->isEnabled() || bufferName == "Position")
        return;
    // The gather copies items bytewise: a column of another element type would receive foreign bytes, and
    // sources beyond a liquid that lost particles since the rebuild do not exist.
    const std::size_t count = getNumParticles();
    if (own->typeIndex() != source->typeIndex() || count != m_observedParticles.size()
        || source->size() < m_observedFluidCount)
        return;
    if (count == 0)
        return;

    ParallelUtils::OpList<> list(OMP::get_max_threads());
    source->filterByIndices(m_originalIndex.data(), count, static_cast<char*>(own->data()), &list);
    tryTransformBuffer<Math::vec3f>(own, &list);
    tryTransformBuffer<Math::matrix33f>(own, &list);
    list.execute();
}

template <class T>
void PeriodicBoundarySolver::tryTransformBuffer(BufferSet::AbstractBuffer* column, ParallelUtils::AbstractQueue* queue)
{
    if (column->typeIndex() != std::type_index(typeid(T)))
        return;
    const PeriodicBoundary::Transformer transformer(m_firstPlane, m_secondPlane);
    const OBB firstVolume = m_firstPlane->teleportationVolume();
    const Math::matrix33d secondToFirst = Math::MatrixUtils::extractRotationMatrix(transformer.m_velocitySecondToFirst);
    const Math::matrix33d firstToSecond = Math::MatrixUtils::extractRotationMatrix(transformer.m_velocityFirstToSecond);
    const Math::vec3f* positions = PG::columnData<Math::vec3f>(m_particles, "Position");
    T* values = static_cast<T*>(column->data());
    queue->mapWithoutLocalData(getNumParticles(), [=](std::size_t j) {
        // A ghost near the first plane was carried there from the second one.
        const Math::matrix33d& r = PG::isInside(firstVolume, positions[j]) ? secondToFirst : firstToSecond;
        if constexpr (std::is_same_v<T, Math::vec3f>) {
            values[j] = PeriodicBoundary::rotate(r, values[j]);
        } else {
            T& m = values[j];
            for (int c = 0; c < 3; ++c) {
                const Math::vec3f rotated = PeriodicBoundary::rotate(r, Math::vec3f(m(0, c), m(1, c), m(2, c)));
                for (int row = 0; row < 3; ++row)
                    m(row, c) = rotated[row];
            }
        }
    });
}

// Teleportation.

std::unique_ptr<ParallelUtils::AbstractQueue> PeriodicBoundarySolver::teleportParticles(ParticleWorldState& state)
{
    if (!isReady() || !isWorkingInstance())
        return nullptr;
    const OBB firstVolume = m_firstPlane->teleportationVolume();
    const OBB secondVolume = m_secondPlane->teleportationVolume();
    const PeriodicBoundary::Transformer transformer(m_firstPlane, m_secondPlane);
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    state.waitForNeighborData(fluidDataGroup("Position"), nullptr);
    state.waitForNeighborData(fluidDataGroup("Velocity"), nullptr);

    BufferSet& fluid = m_fluidSolver->particleColumns();
    const std::size_t count = fluid.numItems();
    if (count != 0) {
        Math::vec3f* positions = PG::columnData<Math::vec3f>(fluid, "Position");
        Math::vec3f* velocities = PG::columnData<Math::vec3f>(fluid, "Velocity");
        const std::uint8_t* flags = PG::columnData<std::uint8_t>(fluid, "Flags");
        list->map(count, [=](std::size_t i) {
            if (flags[i] == kFlagDeleted)
                return;
            Math::vec3f p = positions[i];
            // The first plane first; a particle moved through it lands behind the second plane.
            if (PG::isInside(firstVolume, p)) {
                p = PG::apply(transformer.m_positionFirstToSecond, p);
                positions[i] = p;
                velocities[i] = PG::apply(transformer.m_velocityFirstToSecond, velocities[i]);
            }
            if (PG::isInside(secondVolume, p)) {
                positions[i] = PG::apply(transformer.m_positionSecondToFirst, p);
                velocities[i] = PG::apply(transformer.m_velocitySecondToFirst, velocities[i]);
            }
        });
    }

    m_fluidSolver->setPositionsConsistentWithCollider(false, true);
    state.markAsModified(fluidDataGroup("Position"));
    state.markAsModified(fluidDataGroup("Velocity"));
    m_fluidSolver->m_hasTeleportedParticles = true;
    return list;
}

} // namespace Merix::Core
