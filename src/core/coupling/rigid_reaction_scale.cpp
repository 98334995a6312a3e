#include "core/coupling/rigid_reaction_scale.h"

#include "core/buffers/buffer_set.h"
#include "core/context/scene_context.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/solid_gap.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_neighbors.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Merix::Core {

namespace {

using Math::vec3f;
using Math::vec4f;

/// Solids told apart in one particle's list; a particle near more reads the first ones.
constexpr std::size_t kMaxSolids = 4;
/// Open liquid's first layer over a flat face lies at 0.637 of the boundary kernel's support on average, its
/// particles spread about that. A particle of a layer between two faces lying beyond this share carries what it
/// would carry here: with 0.637 a fixed cube one layer over the floor took 1.30 rho g V, with 0.675 1.02 (and 0.94
/// between one and two layers).
constexpr float kReferenceShare = 0.675f;
/// The largest factor: d W(d) vanishes at the kernel's reach, where a particle carries next to nothing either way.
constexpr float kLargestScale = 8.0f;
/// Samples within reach lie on one face when their spread off the fitted plane is below this share of their
/// whole spread: a rim or a corner (mended by the corrected gradients) and a round solid keep their load.
constexpr float kFlat = 0.01f;
/// Two faces hold a layer between them when their normals lie within 30 degrees of each other's line.
constexpr float kFacing = 0.866f;
/// Fewer samples within reach fit no face.
constexpr int kFewest = 3;
/// The carried column's item of a particle no solid scales: factors 1 (the IDs are read only beside another factor).
constexpr float kUnscaled = 1.0f;
/// Unique IDs below this travel exactly as floats; a solid beyond it (never met: IDs count the scene's objects)
/// keeps its reaction unscaled on the gathered particles.
constexpr std::uint32_t kExactIds = 1u << 24;

struct FaceSums
{
    const SphRigid* solid = nullptr;
    float weight = 0.0f;
    vec3f first;
    std::array<float, 6> second {};
    int count = 0;
};

} // namespace

const char* const RigidReactionScale::kCarriedColumn = "reaction_scale";

namespace {

/// Makes the carried column of `liquid` (or switches a switched-off one on again, never shadowing it by a second),
/// reordered with its particles and persistent as asked; with `carried` false removes it. Returns whether it is held.
bool holdCarriedColumn(SphLiquidSolver& liquid, bool carried, bool persistent)
{
    BufferSet& set = liquid.particleColumns();
    BufferSet::AbstractBuffer* found = set.findBuffer(RigidReactionScale::kCarriedColumn);
    if (!carried) {
        if (found)
            set.removeBuffer(found);
        return false;
    }
    if (!found)
        found = set.addUniqueBuffer<vec4f>(
            RigidReactionScale::kCarriedColumn, true, nullptr, vec4f(kUnscaled, kUnscaled, 0.0f, 0.0f));
    else if (!found->isEnabled())
        set.setBufferEnabled(found, true);
    const std::uint32_t flags = found->flags() | BufferSet::kFlagReordered;
    found->setFlags(persistent ? flags | BufferSet::kFlagPersistent : flags & ~BufferSet::kFlagPersistent);
    return true;
}

} // namespace

RigidReactionScale& RigidReactionScale::of(SphLiquidSolver& liquid)
{
    if (auto* own = liquid.findComponent<RigidReactionScale>())
        return *own;
    return *static_cast<RigidReactionScale*>(liquid.addComponent(std::make_unique<RigidReactionScale>()));
}

const RigidReactionScale* RigidReactionScale::find(const SphLiquidSolver& liquid)
{
    return liquid.findComponent<RigidReactionScale>();
}

void RigidReactionScale::update(const SphLiquidSolver& liquid)
{
    const std::vector<ExternalNeighborInfo>& lists = liquid.m_externalNeighbors;
    const std::size_t n = std::min<std::size_t>(liquid.getNumParticles(), lists.size());
    // The sheet's load as d W(d) holds for a face in three dimensions only.
    if (liquid.solverDimension() != ParticleSolver::ThreeDimensional) {
        m_count = 0;
        return;
    }
    if (m_entries.size() < n)
        m_entries.resize(n);
    m_count = n;
    const vec3f* positions = liquid.positionRef().data();
    Entry* entries = m_entries.data();
    const ExternalNeighborInfo* infos = lists.data();
    liquid.withDensityKernels([&](const auto& kernels) {
        const auto& kernel = kernels.boundary();
        const auto support = static_cast<float>(kernel.supportRadius());
        const float reference = kReferenceShare * support;
        const float referenceLoad = reference * kernel.value(reference);
        const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
        for (std::int64_t index = 0; index < count; ++index) {
            Entry& entry = entries[index];
            entry = Entry {};
            const ExternalNeighborInfo& info = infos[index];
            // Most particles near a solid list one (a tank's wall): their group headers tell it.
            if (!SolidGap::listsTwoSolids(info))
                continue;
            const vec3f p = positions[index];
            std::array<FaceSums, kMaxSolids> sums;
            std::size_t solids = 0;
            info.forEachGroup(info.m_firstRigidGroup, info.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t listed) {
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    const SphRigid* solid = cell->baseRigid();
                    FaceSums* s = nullptr;
                    for (std::size_t k = 0; k < solids && !s; ++k)
                        if (sums[k].solid == solid)
                            s = &sums[k];
                    if (!s) {
                        if (solids == kMaxSolids)
                            return;
                        s = &sums[solids++];
                        s->solid = solid;
                    }
                    const vec3f* samples = cell->positionRef().data();
                    // A list left from the last step may name samples a regenerated cell no longer holds (a
                    // sensor measuring a loaded frame).
                    const std::size_t held = cell->getNumParticles();
                    for (std::size_t k = 0; k < listed; ++k) {
                        const std::uint32_t j = info.groupEntry(offset, k);
                        if (j >= held)
                            continue;
                        const vec3f d = samples[j] - p;
                        const float r = d.length();
                        if (!(r < support))
                            continue;
                        const float w = cell->particleVolumeScale(j) * kernel.value(r);
                        SolidGap::addToPlaneSums(w, d, s->weight, s->first, s->second);
                        ++s->count;
                    }
                });
            // Only a layer held between two solids' faces sits off both: open liquid over one face, and a rim or a
            // corner where two faces of one solid meet, keep their load.
            std::array<SolidGap::PlaneFit, kMaxSolids> fits;
            std::array<bool, kMaxSolids> flat {};
            for (std::size_t k = 0; k < solids; ++k) {
                const FaceSums& f = sums[k];
                if (f.count < kFewest || !(f.weight > 0.0f))
                    continue;
                fits[k] = SolidGap::fitPlane(f.weight, f.first, f.second);
                flat[k] = fits[k].normal.length() > 0.5f && fits[k].bend < kFlat;
            }
            std::size_t kept = 0;
            for (std::size_t k = 0; k < solids && kept < kSolids; ++k) {
                if (!flat[k])
                    continue;
                const vec3f& n = fits[k].normal;
                const float own = fits[k].centre.dot(n);
                bool between = false;
                for (std::size_t other = 0; other < solids && !between; ++other)
                    between = other != k && flat[other] && std::abs(fits[other].normal.dot(n)) > kFacing
                        && fits[other].centre.dot(n) * own < 0.0f;
                const float distance = std::abs(own);
                if (!between || !(distance > reference))
                    continue;
                const float load = distance * kernel.value(distance);
                entry.solid[kept] = sums[k].solid;
                entry.scale[kept] = load > referenceLoad / kLargestScale ? referenceLoad / load : kLargestScale;
                ++kept;
            }
        }
    });
}

void RigidReactionScale::carry(SphLiquidSolver& liquid, bool carried, bool persistent)
{
    // A worker's is persistent, so that the gather and the hand-over between workers take it; one process's is
    // not, so that no frame stores it.
    if (!holdCarriedColumn(liquid, carried, persistent))
        return;
    RigidReactionScale& reaction = of(liquid);
    reaction.update(liquid);
    vec4f* items = liquid.particleColumns().getTypedBuffer<vec4f>(kCarriedColumn)->typedData();
    const Entry* entries = reaction.m_entries.data();
    const std::size_t scaled = reaction.m_count;
    const auto count = static_cast<std::int64_t>(liquid.getNumParticles());
#pragma omp parallel for schedule(static)
    for (std::int64_t index = 0; index < count; ++index) {
        vec4f item(kUnscaled, kUnscaled, 0.0f, 0.0f);
        if (static_cast<std::size_t>(index) < scaled) {
            const Entry& entry = entries[index];
            for (std::size_t k = 0; k < kSolids; ++k) {
                const std::uint32_t id = entry.solid[k] ? entry.solid[k]->uniqueID() : kExactIds;
                if (id < kExactIds) {
                    item[static_cast<int>(k)] = entry.scale[k];
                    item[static_cast<int>(kSolids + k)] = static_cast<float>(id);
                }
            }
        }
        items[index] = item;
    }
}

void RigidReactionScale::receive(SphLiquidSolver& gathered, bool carried)
{
    // Filled by each gather and re-sorted with the gathered particles before the sensors measure them; not
    // persistent, so no frame stores it (a loaded frame reads every reaction unscaled).
    holdCarriedColumn(gathered, carried, false);
}

void RigidReactionScale::updateFromCarried(const SphLiquidSolver& gathered)
{
    m_count = 0;
    const BufferSet::TypedBuffer<vec4f>* column
        = gathered.particlesConst()->getTypedBuffer<vec4f>(kCarriedColumn, true);
    const SceneContext* context = gathered.sceneContext();
    if (!column || !column->isEnabled() || !context)
        return;
    const std::size_t n = gathered.getNumParticles();
    if (m_entries.size() < n)
        m_entries.resize(n);
    const vec4f* items = column->typedData();
    // The few solids named, each looked up in the scene once.
    std::vector<std::pair<float, const SphRigid*>> solids;
    const auto solidOf = [&](float id) -> const SphRigid* {
        for (const auto& [known, solid] : solids)
            if (known == id)
                return solid;
        const auto* solid = dynamic_cast<const SphRigid*>(context->findNode(static_cast<std::uint32_t>(id)));
        solids.emplace_back(id, solid);
        return solid;
    };
    for (std::size_t index = 0; index < n; ++index) {
        Entry& entry = m_entries[index];
        entry = Entry {};
        const vec4f& item = items[index];
        std::size_t kept = 0;
        for (std::size_t k = 0; k < kSolids; ++k) {
            const float scale = item[static_cast<int>(k)];
            if (scale == kUnscaled)
                continue;
            if (const SphRigid* solid = solidOf(item[static_cast<int>(kSolids + k)])) {
                entry.solid[kept] = solid;
                entry.scale[kept] = scale;
                ++kept;
            }
        }
    }
    m_count = n;
}

void RigidReactionScale::updateForRun(const SphLiquidSolver& liquid)
{
    const BufferSet::TypedBuffer<vec4f>* column = liquid.particlesConst()->getTypedBuffer<vec4f>(kCarriedColumn, true);
    if (!liquid.neighborsReady() && column && column->isEnabled())
        updateFromCarried(liquid);
    else
        update(liquid);
}

} // namespace Merix::Core
