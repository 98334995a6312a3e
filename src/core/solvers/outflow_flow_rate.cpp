// The outflow domain's area and its flow-rate feedback, which measures the particles of the scene's liquids: members
// of the outflow defined with the liquids they read (the accounting of the volume its sources emit again is
// sources/outflow_source_emission.cpp).

#include "core/domains/outflow_domain.h"

#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/quat.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Merix::Core {

namespace {

/// The liquids of the domain's scene, in the liquid manager's order; none outside a scene.
std::vector<SphLiquidSolver*> outflowLiquids(const Node& node)
{
    std::vector<SphLiquidSolver*> liquids;
    const SceneContext* scene = node.sceneContext();
    const SphLiquidManager* manager = scene ? scene->sphLiquidManager() : nullptr;
    if (!manager)
        return liquids;
    for (ParticleSolver* solver : manager->particleSolvers())
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            liquids.push_back(liquid);
    return liquids;
}

/// What one particle of the measurement pass reads: the domain's region, the layer at its base and the base plane,
/// copied once per run so that the loop reads plain values.
struct OutflowLayer
{
    bool cylinder = false;
    bool rotated = false;
    Math::vec3f regionMinimum;
    Math::vec3f regionMaximum;
    OBB regionBox;
    Math::vec3f regionStart;
    Math::vec3f regionEnd;
    float regionRadiusSquared = 0.0f;
    OBB layerBox;
    Math::vec3f layerStart;
    Math::vec3f layerEnd;
    float layerRadiusSquared = 0.0f;
    Math::vec3f baseNormal;
    float baseOffset = 0.0f;

    [[gnu::always_inline]] bool inRegion(const Math::vec3f& x) const
    {
        if (cylinder)
            return OutflowGeometry::cylinderContains(regionStart, regionEnd, regionRadiusSquared, x);
        return rotated ? OutflowGeometry::obbContains(regionBox, x)
                       : OutflowGeometry::aabbContains(regionMinimum, regionMaximum, x);
    }
    [[gnu::always_inline]] bool inLayer(const Math::vec3f& x) const
    {
        return cylinder ? OutflowGeometry::cylinderContains(layerStart, layerEnd, layerRadiusSquared, x)
                        : OutflowGeometry::obbContains(layerBox, x);
    }
    /// The height above the base along the outflow axis.
    [[gnu::always_inline]] float height(const Math::vec3f& x) const { return baseOffset - baseNormal.dot(x); }
};

/// One thread's record of one liquid, alone on its cache lines so that no thread writes where another does.
struct alignas(ParallelUtils::kCacheLineSize) OutflowThreadRecord
{
    OutflowDomain::ReductionData data;
};

/// The measurement of every liquid, folded in thread order per liquid and over the liquids in their order.
OutflowDomain::ReductionData measureOutflowLayer(const OutflowLayer& m, const std::vector<SphLiquidSolver*>& liquids)
{
    using ReductionData = OutflowDomain::ReductionData;
    struct Zero
    {
        ReductionData operator()(int) const { return {}; }
    };
    const int threads = std::max(1, OMP::get_max_threads());
    const auto slots = static_cast<std::size_t>(threads);
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    // Each thread leaves its records in its own slots and the calling thread folds them afterwards, in thread
    // order: an ordered fold inside the run would hand the team over thread by thread.
    std::vector<OutflowThreadRecord> records;
    std::vector<std::size_t> measured;
    for (std::size_t l = 0; l < liquids.size(); ++l) {
        SphLiquidSolver* liquid = liquids[l];
        if (liquid->getAssociatedMpiWorkerObject() || liquid->m_isMpiRemoteObject)
            continue;
        measured.push_back(l);
    }
    records.resize(measured.size() * slots);
    for (std::size_t k = 0; k < measured.size(); ++k) {
        SphLiquidSolver* liquid = liquids[measured[k]];
        auto list = std::make_unique<ParallelUtils::OpList<unsigned char, Zero>>(threads);
        const std::size_t count = liquid->getNumParticles();
        if (count > 0) {
            const Math::vec3f* positions
                = liquid->particleColumns().getTypedBuffer<Math::vec3f>("Position")->typedData();
            const double volume = liquid->particleVolume();
            // The layer is copied into the body, so that every thread reads it from its own stack.
            list->mapWithLocalData(
                count,
                [m, positions, volume] [[gnu::always_inline]] (std::size_t i, ReductionData & r) {
                    const Math::vec3f& x = positions[i];
                    if (!m.inRegion(x))
                        return;
                    r.volume += m.inLayer(x) ? volume : 0.0;
                    const double h = m.height(x);
                    r.maxHeight = h > r.maxHeight ? h : r.maxHeight;
                },
                ParallelUtils::ScheduleHints::dynamic(64), ParallelUtils::NoBarrier);
        }
        // Thread-major, as the ordered folds of several lists take them: each thread all its liquids in turn.
        const std::size_t liquidCount = measured.size();
        list->addEach(
            [&records, k, slots, liquidCount](const ReductionData& r) {
                const auto thread = static_cast<std::size_t>(OMP::get_thread_num());
                if (thread < slots)
                    records[thread * liquidCount + k].data = r;
            },
            ParallelUtils::NoBarrier);
        lists.push_back(std::move(list));
    }
    if (!lists.empty())
        ParallelUtils::mergedExecution(lists);
    // Threads that took no part keep zero records, which leave the fold unchanged.
    ReductionData total;
    for (const OutflowThreadRecord& record : records)
        total = ReductionData::combine(total, record.data);
    return total;
}

} // namespace

void OutflowDomain::flowrateFeedbackLoop()
{
    const double target = m_targetFlowRate;
    const float area = outflowArea();
    const double nominal = target / static_cast<double>(area);
    const Math::vec3d axis = storedGlobalOrientation().rotatedVector(Math::vec3d(0.0, 0.0, 1.0));
    // Without a cross-section no speed moves the target through it: the particles get none.
    if (!(area > 0.0f) || !std::isfinite(nominal)) {
        setScriptedParticleVelocity(Math::vec3d(0.0, 0.0, 0.0));
        if (!m_areaWarningLogged)
            qWarning().noquote() << "Outflow domain" << objectName()
                                 << "has no cross-section area; it scripts no outflow velocity until its scale gives "
                                    "it one.";
        m_areaWarningLogged = true;
        return;
    }
    m_areaWarningLogged = false;
    setScriptedParticleVelocity(axis * nominal);

    double flowRate = target;
    float previousSpeed = static_cast<float>(nominal);
    double spacing = 0.0;
    if (m_flowrateCorrectionMethod != none) {
        const std::vector<SphLiquidSolver*> liquids = outflowLiquids(*this);
        for (const SphLiquidSolver* liquid : liquids)
            spacing = std::max(spacing, liquid->spacing());
        const Math::vec3d& s = scale();
        const auto h = static_cast<float>(std::min(8.0 * spacing, 0.75 * s[2]));

        updateWorldTransform();
        const Math::vec3d p = storedGlobalPosition();
        const Math::quatd& q = storedGlobalOrientation();
        const Math::quat<float> qf(
            static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
        OutflowLayer m;
        m.cylinder = m_shape != OutflowShape::box;
        m.rotated = m_isRotated;
        m.regionMinimum = m_boundsMinimum;
        m.regionMaximum = m_boundsMaximum;
        m.regionBox = m_outflowBox;
        m.regionStart = m_cylinderStart;
        m.regionEnd = m_cylinderEnd;
        m.regionRadiusSquared = m_cylinderRadiusSquared;
        const double layer = static_cast<double>(h);
        m.layerBox = OBB(OutflowGeometry::toFloat(p + q.rotatedVector(Math::vec3d(0.0, 0.0, layer * 0.5))), qf,
            OutflowGeometry::toFloat(Math::vec3d(s[0], s[1], layer)));
        m.layerStart = OutflowGeometry::toFloat(p);
        m.layerEnd = OutflowGeometry::toFloat(p + q.rotatedVector(Math::vec3d(0.0, 0.0, layer)));
        const auto radius = static_cast<float>(s[0] * 0.5);
        m.layerRadiusSquared = radius * radius;
        const Math::vec3f v = OutflowGeometry::toFloat(q.rotatedVector(Math::vec3d(0.0, 0.0, layer * 0.5)));
        const float length = std::sqrt(v.dot(v));
        m.baseNormal = length == 0.0f ? -v : -v * (1.0f / length);
        m.baseOffset = m.baseNormal.dot(OutflowGeometry::toFloat(p));

        const ReductionData mine = measureOutflowLayer(m, liquids);
        ReductionData result = mine;
        MPI::World& world = *MPI::World::Instance();
        world.queueReduceGlobally(mine, result, &ReductionData::combine);
        world.waitForMessages("Reducing volume in domain");

        const StatisticMetaInfo::Identifier id("Scripted Velocity", StatisticType::None());
        const float time = scene() ? static_cast<float>(sceneContext()->sceneState().m_time) : 0.0f;
        const std::optional<float> recorded = loadStatisticNew(id, time, true);
        previousSpeed = recorded && !(std::abs(*recorded) < 1e-6f) ? *recorded : static_cast<float>(nominal);
        if (!(static_cast<double>(h) >= result.maxHeight)) {
            flowRate = static_cast<double>(previousSpeed) * result.volume / static_cast<double>(h);
        } else {
            flowRate = target;
            previousSpeed = static_cast<float>(nominal);
        }
    }
    // An empty layer below fluid, an overflow or an undefined rate (a layer of no height) keeps the nominal speed.
    const double magnitude = std::abs(flowRate);
    if (!(magnitude <= std::numeric_limits<double>::max()) || magnitude < 2.220446049250313e-15)
        return;

    if (hasSources()) {
        // A backlog of up to one particle layer across the area leaves the rate alone, up to two raise it by up
        // to 10 %, more by 10 %.
        const double layerVolume = static_cast<double>(outflowArea()) * spacing;
        const double backlog = (m_volumeToEmit - layerVolume) / layerVolume;
        if (backlog < 1.0 && backlog > 0.0)
            flowRate *= 1.0 + 0.1 * backlog;
        else if (!(backlog < 1.0))
            flowRate *= 1.1;
    }

    const double capped = nominal * m_maxVelocityMultiplier;
    const double corrected = static_cast<double>(previousSpeed) / (flowRate / target);
    const double speed = capped < corrected ? capped : corrected;
    setScriptedParticleVelocity(axis * speed);
    if (m_scriptedVelocityStatistic) {
        m_scriptedVelocityStatistic->updateForAverageReduction();
        m_scriptedVelocityStatistic->logFloat(static_cast<float>(speed));
    }
}

float OutflowDomain::outflowArea() const
{
    const Math::vec3d& s = scale();
    if (m_shape == OutflowShape::box)
        return static_cast<float>(s[0] * s[1]);
    return static_cast<float>(s[1] * (s[0] * 0.5 * 0.5) * static_cast<double>(3.1415927f));
}

} // namespace Merix::Core
