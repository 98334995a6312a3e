// Clipping of a solid's sampling by the deletion domains that stay fixed on it and by the plane of a 2D liquid.

#include "core/solids/sph_rigid.h"
#include "core/solids/sph_rigid_liquid_plane.h"

#include "core/buffers/buffer_set.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/inline_singleton.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_set>

namespace Merix::Core {

namespace {

/// The placements of the nodes of `a`'s and `b`'s transform paths below their common leading part, in path order.
void takeBranchSnapshot(const Spatial& a, const Spatial& b, SphRigid::StaticDomainInfo::BranchPlacements& branchA,
    SphRigid::StaticDomainInfo::BranchPlacements& branchB)
{
    std::vector<const Spatial*> pathA;
    std::vector<const Spatial*> pathB;
    a.getPathFromTransformRoot(&pathA);
    b.getPathFromTransformRoot(&pathB);
    std::size_t common = 0;
    while (common < pathA.size() && common < pathB.size() && pathA[common] == pathB[common])
        ++common;
    const auto record
        = [common](const std::vector<const Spatial*>& path, SphRigid::StaticDomainInfo::BranchPlacements& branch) {
              branch.clear();
              for (std::size_t i = common; i < path.size(); ++i)
                  branch.emplace_back(path[i]->position(), path[i]->localOrientationQuat());
          };
    record(pathA, branchA);
    record(pathB, branchB);
}

bool samePlacements(
    const SphRigid::StaticDomainInfo::BranchPlacements& a, const SphRigid::StaticDomainInfo::BranchPlacements& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i].first == b[i].first) || !(a[i].second == b[i].second))
            return false;
    return true;
}

unsigned sceneThreads(const SphRigid& solid)
{
    const int threads = solid.scene() ? solid.sceneContext()->threadInformation().threads() : OMP::get_max_threads();
    return threads > 0 ? static_cast<unsigned>(threads) : 1u;
}

} // namespace

SphRigid::StaticDomainInfo::StaticDomainInfo(SimulationDomainBoundary* domain)
    : m_domain(domain)
    , m_domainId(domain->uniqueID())
    , m_observer(std::make_shared<DirtyFlag::Observer>())
{
    domain->dirtyFlag().addObserver(m_observer);
    m_observer->m_Dirty = false;
}

SphRigid::StaticDomainInfo::~StaticDomainInfo() = default;

bool SphRigid::StaticDomainInfo::checkIfDomainChanged(SphRigid* solid)
{
    Node* node = solid->scene() ? solid->sceneContext()->findNode(m_domainId) : nullptr;
    auto* domain = dynamic_cast<SimulationDomainBoundary*>(node);
    if (!domain || m_observer->m_Dirty || !solid->isStaticActiveRigidDomain(domain))
        return true;
    domain->updateWorldTransform();
    BranchPlacements solidBranch;
    BranchPlacements domainBranch;
    takeBranchSnapshot(*solid, *domain, solidBranch, domainBranch);
    if (samePlacements(solidBranch, m_solidBranch) && samePlacements(domainBranch, m_domainBranch))
        return false;
    m_solidBranch = std::move(solidBranch);
    m_domainBranch = std::move(domainBranch);
    return true;
}

bool SphRigid::isStaticDomain(const SimulationDomainBoundary* domain) const
{
    // Keyframes on "behavior" switch the domain on and off during a run: it can never clip once, at sampling.
    if (const Keyframes* keys = KeyframeManager::keyframes(domain))
        if (const std::shared_ptr<KeySequence> behavior = keys->getKeySequence(QStringLiteral("behavior")))
            if (behavior->getNextValidKeyframe(0).second >= 0)
                return false;
    return Spatial::isStaticRelativeTransform(*this, *domain);
}

bool SphRigid::isStaticActiveRigidDomain(const SimulationDomainBoundary* domain) const
{
    return domain && domain->handlesRigids() && isStaticDomain(domain) && domain->behavior() != NodeState::inactive;
}

void SphRigid::updateStaticBoundaryDomains()
{
    m_staticBoundaryDomains.clear();
    m_staticDomainInfos.clear();
    updateWorldTransform();
    m_deletionDomainInput.forEachConnectedObject([this](SimulationDomainBoundary* domain) {
        if (!isStaticActiveRigidDomain(domain))
            return;
        m_staticDomainInfos.emplace_back(domain);
        // The first snapshot; its answer (always a change) is of no use here.
        m_staticDomainInfos.back().checkIfDomainChanged(this);
        domain->updateWorldTransform();
        m_staticBoundaryDomains.push_back(domain);
    });
}

bool SphRigid::checkIfStaticBoundaryDomainsChanged()
{
    std::unordered_set<const SimulationDomainBoundary*> recorded;
    for (StaticDomainInfo& info : m_staticDomainInfos) {
        if (info.checkIfDomainChanged(this))
            return true;
        recorded.insert(info.m_domain);
    }
    bool added = false;
    m_deletionDomainInput.forEachConnectedObject([&](SimulationDomainBoundary* domain) {
        added = added || (isStaticActiveRigidDomain(domain) && !recorded.contains(domain));
    });
    return added;
}

void SphRigid::removeDroppedObjectSpaceParticles(int firstIndex)
{
    if (m_staticBoundaryDomains.empty() && !m_samplesLiquidPlane)
        return;
    BufferSet& set = singularSubsampling(false)->particleSet();
    const std::size_t n = set.numItems();
    const std::size_t first = firstIndex > 0 ? static_cast<std::size_t>(firstIndex) : 0;
    if (first >= n)
        return;
    updateWorldTransform();
    const Math::vec3f* positions = set.getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();

    // One record per item: the key puts every kept item before every clipped one and keeps the items' own order
    // within both groups, so that any sorting method gives the same permutation.
    constexpr std::uint64_t kClipped = std::uint64_t(1) << 32;
    std::vector<IdPair64> records(n);
    std::atomic<std::uint64_t> kept { first };
    const std::int64_t count = static_cast<std::int64_t>(n - first);
#pragma omp parallel default(shared)
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::int64_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        std::uint64_t keptHere = 0;
        for (std::int64_t k = begin; k < end; ++k) {
            const auto i = static_cast<std::uint64_t>(k) + first;
            const bool clipped = dropsBoundaryParticleAt(positions[i]);
            keptHere += clipped ? 0 : 1;
            records[i] = IdPair64 { (clipped ? kClipped : 0) + i, static_cast<std::uint32_t>(i) };
        }
        kept.fetch_add(keptHere, std::memory_order_relaxed);
    }
    const std::uint64_t total = kept.load();
    if (total != n) {
        for (std::size_t i = 0; i < first; ++i)
            records[i] = IdPair64 { i, static_cast<std::uint32_t>(i) };
        InlineSingleton<Sort>::Instance().sort(
            records.data() + first, records.data() + n, sceneThreads(*this), std::less<IdPair64>());
        // Every column holding items follows, also those a subclass filled while sampling.
        set.reorderItems(records, 0, 0, true);
        set.resize(static_cast<std::size_t>(total));
    }
    if (m_samplesLiquidPlane) {
        Math::vec3f* placed = set.getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        for (std::size_t i = first; i < static_cast<std::size_t>(total); ++i)
            placed[i] = ontoLiquidPlane(*this, placed[i]);
    }
}

bool SphRigid::isClippedByStaticBoundaryDomain(const Math::vec3f& objectSpacePoint) const
{
    return !m_staticBoundaryDomains.empty()
        && SimulationDomainBoundary::isDeletedByDomains(
            m_staticBoundaryDomains, localToWorldSpaceParticlePos(objectSpacePoint));
}

bool SphRigid::dropsBoundaryParticleAt(const Math::vec3f& objectSpacePoint) const
{
    if (m_samplesLiquidPlane) {
        // One spacing wide, a quarter spacing below the plane's middle: a row of the lattice at z = 0 or at
        // z = −s/2 (a lattice of cell centres, as a Box's mesh sampling is) lies a quarter spacing or more inside,
        // so the points that the sampling moves a little off their row near an edge stay with it.
        const auto quarter = static_cast<float>(0.25 * spacing());
        const float z = localToWorldSpaceParticlePos(objectSpacePoint)[2];
        if (!(-3.0f * quarter <= z && z < quarter))
            return true;
    }
    return isClippedByStaticBoundaryDomain(objectSpacePoint);
}

} // namespace Merix::Core
