#include "core/domains/simulation_domain_boundary.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"

#include <algorithm>
#include <units.h>

namespace Merix::Core {

namespace {

struct VerdictRecord
{
    int index = -1;
    int priority = 1;
    SimulationDomainBoundary::ActionTypeReturnValue result = SimulationDomainBoundary::ignore;

    bool loses(int p, SimulationDomainBoundary::ActionTypeReturnValue r) const
    {
        return p < priority || (p == priority && r < result);
    }
};

bool deletes(SimulationDomainBoundary::ActionType action)
{
    return action == SimulationDomainBoundary::deleteFluidParticles
        || action == SimulationDomainBoundary::deleteRigidParticles || action == SimulationDomainBoundary::deleteAll;
}

} // namespace

SimulationDomainBoundary::SimulationDomainBoundary(PluginFactory* factory)
    : m_deletionDomainSlot(this, this)
    , m_refinementDomainSlot(this, this)
{
    setFactory(factory);
    setColor(Color32(202, 47, 33, 255));
    addBuiltInSlot(&m_deletionDomainSlot);
    addBuiltInSlot(&m_refinementDomainSlot);
}

SimulationDomainBoundary::~SimulationDomainBoundary() = default;

Constants::ReturnType SimulationDomainBoundary::setBehavior(NodeState state)
{
    const Constants::ReturnType result = Spatial::setBehavior(state);
    m_dirtyFlag.setDirty();
    return result;
}

void SimulationDomainBoundary::setActionToPerform(ActionType action)
{
    m_actionToPerform = action;
    enableDisableSubgroups();
    m_dirtyFlag.setDirty();
}

void SimulationDomainBoundary::addProperties()
{
    Spatial::addProperties();
    const QString condition = QStringLiteral("Condition");
    addProperty(QStringLiteral("actionToPerform"), QStringLiteral("types"), condition,
        QStringLiteral("Defines the action performed on particles by the boundary condition."), false);
    PropertyMetaInfo* velocity = addProperty(QStringLiteral("scriptedParticleVelocity"),
        QStringLiteral("fluid velocity"), QStringLiteral("Velocity Condition"),
        QStringLiteral("Defines the velocity assigned to particles handled by the boundary condition."), true);
    velocity->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::velocity::meters_per_second {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
}

void SimulationDomainBoundary::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addChildGroup(QStringLiteral("Condition"), QStringLiteral("General"), true);
    addChildGroup(QStringLiteral("Velocity Condition"), QStringLiteral("Condition"), true);
    enableDisableSubgroups();
}

void SimulationDomainBoundary::enableDisableSubgroups()
{
    setPropertyGroupEnabled(QStringLiteral("Velocity Condition"), m_actionToPerform == scriptFluidVelocity);
}

Constants::ReturnType SimulationDomainBoundary::loadFrameData(const SceneState& state)
{
    // A running simulation owns the total; revisiting frames shows what was recorded.
    if (!state.m_isSimulating) {
        m_deletedVolume = loadStatistic(StatisticMetaInfo::Identifier("Deleted Volume", StatisticType::Cumulative()),
            static_cast<float>(state.m_time), 0.0f, false, true);
        setOsdChanged(true);
    }
    return Spatial::loadFrameData(state);
}

void SimulationDomainBoundary::reset()
{
    m_deletedVolume = 0.0;
}

void SimulationDomainBoundary::registerStatistics()
{
    Spatial::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Volume = units::volume::cubic_meters;
    m_deletedVolumeCumulativeStatistic
        = registerStatistic<Volume, float>(Identifier("Deleted Volume", StatisticType::Cumulative()), " ");
    m_deletedVolumeStatistic
        = registerStatistic<Volume, float>(Identifier("Deleted Volume", StatisticType::None()), " ");
    m_scriptedVolumeStatistic
        = registerStatistic<Volume, float>(Identifier("Scripted Volume", StatisticType::None()), " ");
}

bool SimulationDomainBoundary::toBeHandled(const Math::vec3f&, Math::vec3f&) const
{
    return false;
}

SimulationDomainBoundary::ActionTypeReturnValue SimulationDomainBoundary::handledByBoundaryDomain(
    const Math::vec3f& position, Math::vec3f& velocity) const
{
    if (!toBeHandled(position, velocity))
        return ignore;
    return applyAction(velocity);
}

SimulationDomainBoundary::ActionTypeReturnValue SimulationDomainBoundary::handledByBoundaryDomainWithPriority(
    const Math::vec3f& position, Math::vec3f& velocity, int& priority) const
{
    const ActionTypeReturnValue r = handledByBoundaryDomain(position, velocity);
    priority = this->priority(r);
    return r;
}

int SimulationDomainBoundary::priority(ActionTypeReturnValue) const
{
    return 1;
}

void SimulationDomainBoundary::recordHandledVolumes(double volume, unsigned long scripted, unsigned long deleted)
{
    const double deletedVolume = static_cast<double>(deleted) * volume;
    const double scriptedVolume = static_cast<double>(scripted) * volume;
    m_deletedVolume += deletedVolume;
    // Before registration (a domain outside a scene) only the total is kept.
    if (!m_deletedVolumeCumulativeStatistic)
        return;
    m_deletedVolumeCumulativeStatistic->updateForAverageReduction();
    m_deletedVolumeCumulativeStatistic->logFloat(static_cast<float>(m_deletedVolume));
    m_deletedVolumeStatistic->updateForAverageReduction();
    m_deletedVolumeStatistic->logFloat(static_cast<float>(deletedVolume));
    m_scriptedVolumeStatistic->updateForAverageReduction();
    m_scriptedVolumeStatistic->logFloat(static_cast<float>(scriptedVolume));
}

void SimulationDomainBoundary::toBeHandledBlock(
    const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count, std::uint8_t* handled) const
{
    for (std::size_t j = 0; j < count; ++j) {
        Math::vec3f scratch = velocities[j];
        handled[j] = toBeHandled(positions[j], scratch) ? 1 : 0;
    }
}

void SimulationDomainBoundary::handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities,
    std::size_t count, std::uint8_t* results, Math::vec3f* scriptedVelocities) const
{
    toBeHandledBlock(positions, velocities, count, results);
    writeBlockVerdicts(count, results, scriptedVelocities, [results](std::size_t j) { return results[j] != 0; });
}

std::pair<SimulationDomainBoundary::ActionTypeReturnValue, int> SimulationDomainBoundary::handledByBoundaryDomains(
    const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position, Math::vec3f& velocity)
{
    VerdictRecord deletion;
    VerdictRecord other;
    const Math::vec3f incoming = velocity;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        Math::vec3f scratch = incoming;
        int p = 1;
        const ActionTypeReturnValue r = domains[i]->handledByBoundaryDomainWithPriority(position, scratch, p);
        const bool deleting = deletes(domains[i]->m_actionToPerform);
        VerdictRecord& chosen = deleting ? deletion : other;
        if (!chosen.loses(p, r))
            continue;
        chosen = { static_cast<int>(i), p, r };
        if (!deleting)
            velocity = scratch;
    }
    if (deletion.result <= other.result)
        return { deletion.result, deletion.index };
    return { other.result, other.index };
}

SimulationDomainBoundary::BlockArbitration::BlockArbitration(const std::vector<SimulationDomainBoundary*>& domains)
{
    constexpr std::array<ActionTypeReturnValue, 4> kResults { deleteParticles, refine, scriptVelocity, ignore };
    // The priorities of the pass, the records' starting priority 1 included, in order.
    std::vector<int> priorities { 1 };
    std::vector<std::array<int, 5>> domainPriorities(domains.size());
    for (std::size_t d = 0; d < domains.size(); ++d)
        for (const ActionTypeReturnValue r : kResults) {
            domainPriorities[d][static_cast<std::size_t>(r)] = domains[d]->priority(r);
            priorities.push_back(domainPriorities[d][static_cast<std::size_t>(r)]);
        }
    std::sort(priorities.begin(), priorities.end());
    priorities.erase(std::unique(priorities.begin(), priorities.end()), priorities.end());
    const auto rankOf = [&priorities](int priority, ActionTypeReturnValue r) {
        const auto place = std::lower_bound(priorities.begin(), priorities.end(), priority) - priorities.begin();
        return static_cast<std::int32_t>(place * 8 + r);
    };
    m_initialRank = rankOf(1, ignore);
    m_queries.resize(domains.size());
    for (std::size_t d = 0; d < domains.size(); ++d) {
        Query& query = m_queries[d];
        query.domain = domains[d];
        query.deleting = deletes(domains[d]->m_actionToPerform);
        for (const ActionTypeReturnValue r : kResults)
            query.rank[static_cast<std::size_t>(r)] = rankOf(domainPriorities[d][static_cast<std::size_t>(r)], r);
        query.ignoreKeepsRecords = query.rank[ignore] >= m_initialRank;
    }
    if (m_queries.size() != 1)
        return;
    // The two records of `handle` folded for one domain: a verdict of lower rank than the records' start takes
    // its record; a deletion record wins the tie against the untouched other record, an other record only with a
    // verdict below ignore.
    const Query& query = m_queries.front();
    for (std::size_t v = 0; v < m_singleResult.size(); ++v) {
        const std::size_t r
            = v == ignore || v == deleteParticles || v == refine ? v : static_cast<std::size_t>(scriptVelocity);
        const bool replaces = query.rank[r] < m_initialRank;
        const auto result = static_cast<std::uint8_t>(replaces ? r : static_cast<std::size_t>(ignore));
        m_singleResult[v] = result;
        m_singleWinner[v] = replaces && (query.deleting || result != ignore) ? 0 : -1;
    }
    m_singleHandsOnVelocities = !query.deleting && query.rank[scriptVelocity] < m_initialRank;
    // Each of the four verdicts maps onto itself, the three actions won by the domain.
    m_singleKeepsVerdicts = true;
    for (const ActionTypeReturnValue r : kResults) {
        const auto v = static_cast<std::size_t>(r);
        m_singleKeepsVerdicts
            = m_singleKeepsVerdicts && m_singleResult[v] == v && (r == ignore || m_singleWinner[v] == 0);
    }
}

bool SimulationDomainBoundary::BlockArbitration::handle(
    const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count, Block& block) const
{
    // The two records of handledByBoundaryDomains per particle as ranks and indices, filled domain by domain: a
    // lower rank replaces the record, an equal one keeps the earlier domain.
    if (m_queries.size() == 1) {
        // One domain: its block call writes the verdicts in place, and scripted velocities where they are
        // handed on; one mapping pass gives results and winners.
        std::uint8_t* const results = block.results.data();
        m_queries.front().domain->handledByBoundaryDomainBlock(positions, velocities, count, results,
            m_singleHandsOnVelocities ? block.scriptedVelocities.data() : block.verdictVelocities.data());
        std::int32_t* const winners = block.winners.data();
        if (m_singleKeepsVerdicts) {
            // The verdicts stand as written and only an ignore's winner depends on the domain: one compare per
            // particle, without lookups. A value outside the four verdicts takes the table below.
            const std::int32_t ignoreWinner = m_singleWinner[ignore];
            std::uint8_t differs = 0;
            std::uint8_t outside = 0;
            for (std::size_t j = 0; j < count; ++j) {
                const std::uint8_t v = results[j];
                outside |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(v - 1u) > 3u);
                winners[j] = v == ignore ? ignoreWinner : 0;
                differs |= static_cast<std::uint8_t>(v ^ ignore);
            }
            if (outside == 0)
                return differs != 0;
        }
        std::uint8_t differs = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t v = results[j] & 7u;
            results[j] = m_singleResult[v];
            winners[j] = m_singleWinner[v];
            differs |= static_cast<std::uint8_t>(results[j] ^ ignore);
        }
        return differs != 0;
    }
    std::uint8_t* const verdicts = block.verdicts.data();
    bool touched = false;
    for (std::size_t q = 0; q < m_queries.size(); ++q) {
        const Query& query = m_queries[q];
        query.domain->handledByBoundaryDomainBlock(
            positions, velocities, count, verdicts, block.verdictVelocities.data());
        std::uint8_t differs = 0;
        for (std::size_t j = 0; j < count; ++j)
            differs |= static_cast<std::uint8_t>(verdicts[j] ^ ignore);
        const bool acts = differs != 0;
        if (!acts && query.ignoreKeepsRecords)
            continue;
        if (!touched) {
            std::fill_n(block.deletionRank.begin(), count, m_initialRank);
            std::fill_n(block.otherRank.begin(), count, m_initialRank);
            std::fill_n(block.deletionIndex.begin(), count, -1);
            std::fill_n(block.otherIndex.begin(), count, -1);
            touched = true;
        }
        const auto index = static_cast<std::int32_t>(q);
        std::int32_t* const rank = query.deleting ? block.deletionRank.data() : block.otherRank.data();
        std::int32_t* const winner = query.deleting ? block.deletionIndex.data() : block.otherIndex.data();
        const std::int32_t ignoreRank = query.rank[ignore];
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint8_t v = verdicts[j];
            const std::int32_t r = v == ignore ? ignoreRank
                : v == deleteParticles         ? query.rank[deleteParticles]
                : v == refine                  ? query.rank[refine]
                                               : query.rank[scriptVelocity];
            const bool replaces = r < rank[j];
            rank[j] = replaces ? r : rank[j];
            winner[j] = replaces ? index : winner[j];
        }
        // Only a scripted verdict that took the other record hands its velocity on.
        if (!query.deleting && acts)
            for (std::size_t j = 0; j < count; ++j)
                if (block.otherIndex[j] == index && verdicts[j] == scriptVelocity)
                    block.scriptedVelocities[j] = block.verdictVelocities[j];
    }
    if (!touched) {
        std::fill_n(block.results.begin(), count, static_cast<std::uint8_t>(ignore));
        std::fill_n(block.winners.begin(), count, -1);
        return false;
    }
    std::uint8_t differs = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const auto deletionResult = static_cast<std::uint8_t>(block.deletionRank[j] & 7);
        const auto otherResult = static_cast<std::uint8_t>(block.otherRank[j] & 7);
        const bool deletionWins = deletionResult <= otherResult;
        block.results[j] = deletionWins ? deletionResult : otherResult;
        block.winners[j] = deletionWins ? block.deletionIndex[j] : block.otherIndex[j];
        differs |= static_cast<std::uint8_t>(block.results[j] ^ ignore);
    }
    return differs != 0;
}

bool SimulationDomainBoundary::isDeletedByDomains(
    const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position)
{
    if (domains.empty())
        return false;
    VerdictRecord record;
    for (const SimulationDomainBoundary* domain : domains) {
        Math::vec3f scratch(0.0f, 0.0f, 0.0f);
        int p = 1;
        const ActionTypeReturnValue r = domain->handledByBoundaryDomainWithPriority(position, scratch, p);
        if (p < record.priority)
            record = { -1, p, r };
        else if (p == record.priority && r < record.result)
            record.result = r;
    }
    return record.result == deleteParticles;
}

} // namespace Merix::Core
