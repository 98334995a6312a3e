#include "core/distribution/mpi_domain.h"

#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/statistics/statistic_register_item.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/math/matrix.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

using MpiTimingItem = StatisticRegisterItem<units::time::milliseconds, float>;
using MpiScalarItem = StatisticRegisterItem<units::dimensionless::scalar, float>;
using MpiExtentItem = StatisticRegisterItem<units::length::meters, Math::vec3f>;

template <class Item, class T>
void logMpiDomainItem(StatisticRegisterItemBase* item, const T& value)
{
    if (item)
        static_cast<Item*>(item)->log(value);
}

} // namespace

MpiDomain::MpiDomain(PluginFactory* factory)
{
    setFactory(factory);
    m_frameDataItem = registerStorage(Storage::modelFrameBased(this, Storage::Category::SimulationData)
                                          .objectDir()
                                          .frameFile(QStringLiteral("mxdomains")));
    // Earlier runs named the files "mxdomains<frame>." (the word as a prefix, no extension): they are still read,
    // and cleaned and copied with the object's data.
    m_legacyFrameDataItem = registerStorage(Storage::modelFrameBased(this, Storage::Category::SimulationData)
                                                .objectDir()
                                                .frameFile(QString(), QStringLiteral("mxdomains")));
}

MpiDomain::~MpiDomain() = default;

void MpiDomain::registerStatistics()
{
    Object::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    m_structureAABBItem = registerStatistic<units::length::meters, Math::vec3f>(
        Identifier("structure aabb", StatisticType::None()), " ");
    m_totalWaitTimeItem
        = registerTiming<units::time::milliseconds, float>(Identifier("Total Wait Time", StatisticType::None()), " ");
    m_ratioItem = registerStatistic<units::dimensionless::scalar, float>(
        Identifier("fastest / slowest ratio", StatisticType::None()), " ");
    m_worldAABBDiffItem = registerStatistic<units::dimensionless::scalar, float>(
        Identifier("world aabb diff", StatisticType::None()), " ");
}

void MpiDomain::addProperties()
{
    Spatial::addProperties();
    for (const char* name :
        { "orientation", "orientationControlMode", "positionControlMode", "transformInheritanceMode" })
        removeProperty(QString::fromLatin1(name));
    for (const char* name : { "position", "scale" })
        if (PropertyMetaInfo* info = propertyMetaInfo(QString::fromLatin1(name)))
            info->m_Keyable = false;
    // The decomposition lives in world space: no transform parent.
    transformInputSlot().setNumAllowedConnections(0);
    addProperty(QStringLiteral("visualizeDomains"), QStringLiteral("visualize domains"), QStringLiteral("Appearance"),
        QStringLiteral("Switches visualization of MPI domains on or off."), false);
}

std::vector<MpiDomain::WorkerStats>& MpiDomain::getWorkerStats(std::size_t workers)
{
    if (m_workerStats.size() == workers)
        return m_workerStats;
    std::vector<const StatisticRegisterItemBase*> old;
    for (const WorkerStats& stats : m_workerStats)
        for (const StatisticRegisterItemBase* item : { stats.m_metric, stats.m_performance, stats.m_particles })
            if (item)
                old.push_back(item);
    unregisterStatistics(old);
    m_workerStats.assign(workers, WorkerStats {});
    using Identifier = StatisticMetaInfo::Identifier;
    const auto timing = [this](const std::string& name) {
        return registerTiming<units::time::milliseconds, float>(Identifier(name, StatisticType::None()), " ");
    };
    for (std::size_t i = 0; i < workers; ++i) {
        const std::string index = std::to_string(i);
        m_workerStats[i].m_metric = timing("Metric Worker " + index);
        m_workerStats[i].m_performance = timing("Performance Worker " + index);
        m_workerStats[i].m_particles = timing("Particles Worker " + index);
    }
    return m_workerStats;
}

void MpiDomain::logStructureAABB(const Math::vec3f& extent)
{
    logMpiDomainItem<MpiExtentItem>(m_structureAABBItem, extent);
}

void MpiDomain::logTotalWaitTime(float milliseconds)
{
    logMpiDomainItem<MpiTimingItem>(m_totalWaitTimeItem, milliseconds);
}

void MpiDomain::logFastestSlowestRatio(float ratio)
{
    logMpiDomainItem<MpiScalarItem>(m_ratioItem, ratio);
}

void MpiDomain::logWorldAABBDiff(float difference)
{
    logMpiDomainItem<MpiScalarItem>(m_worldAABBDiffItem, difference);
}

void MpiDomain::logWorker(std::size_t worker, float metric, float performance, float particles)
{
    const WorkerStats& stats = m_workerStats.at(worker);
    logMpiDomainItem<MpiTimingItem>(stats.m_metric, metric);
    logMpiDomainItem<MpiTimingItem>(stats.m_performance, performance);
    logMpiDomainItem<MpiTimingItem>(stats.m_particles, particles);
}

QString MpiDomain::frameFilePath(int frame) const
{
    return m_frameDataItem ? m_frameDataItem->absolutePath({ frame }) : QString();
}

QString MpiDomain::storedFrameFilePath(int frame) const
{
    const QString path = frameFilePath(frame);
    if (path.isEmpty() || QFileInfo::exists(path) || !m_legacyFrameDataItem)
        return path;
    const QString legacy = m_legacyFrameDataItem->absolutePath({ frame });
    return QFileInfo::exists(legacy) ? legacy : path;
}

void MpiDomain::redrawDomains()
{
    MPI::World& world = *MPI::World::Instance();
    const AABB& structure = world.structureAABB();
    m_domainLines.clear();
    for (const MPI::WorkerNode& worker : world.workerNodes()) {
        const AABB& own = worker.m_ownershipAABB;
        bool overlaps = true;
        for (int a = 0; a < 3; ++a)
            overlaps = overlaps && own.min()[a] <= structure.max()[a] && own.max()[a] >= structure.min()[a];
        if (!overlaps)
            continue;
        AABB clipped;
        for (int a = 0; a < 3; ++a) {
            clipped.min()[a] = std::max(own.min()[a], structure.min()[a]);
            clipped.max()[a] = std::min(own.max()[a], structure.max()[a]);
        }
        m_domainLines.addAABB(clipped);
    }
    m_domainLines.transformVertices(Math::cast<float>(transform().inverted()));
}

void MpiDomain::loadOrBuildWorkerTreeForCurrentState()
{
    MPI::World& world = *MPI::World::Instance();
    if (world.ownNodeRank() == 0) {
        const QString path = storedFrameFilePath(getCurrentObjectFrame());
        bool loaded = false;
        if (!path.isEmpty()) {
            std::ifstream in;
            if (openDataFile(in, QFileInfo(path).absoluteFilePath()))
                loaded = world.loadWorkerTreeFromStream(in);
        }
        if (!loaded)
            world.buildDefaultWorkerTree(scene());
        redrawDomains();
    }
    world.synchronizeDomainsAfterFrameLoading();
    world.restartLoadBalancing();
}

Constants::ReturnType MpiDomain::loadFrameData(const SceneState& state)
{
    // A run's decomposition is its own: the frames it reaches are those it writes, and a tree read or rebuilt there
    // (the file of a frame not yet written gave the default tree) would move the ownership boxes under the workers'
    // particles without handing them over, so that the next hand-over lost those beyond the support radius.
    if (!state.m_skipOwnFrameDataLoading && !state.m_isSimulating)
        loadOrBuildWorkerTreeForCurrentState();
    return Node::loadFrameData(state);
}

Constants::ReturnType MpiDomain::saveFrameData(const SceneState& state)
{
    MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation() && world.ownNodeRank() == 0) {
        const QString path = frameFilePath(getCurrentObjectFrame());
        std::ostringstream bytes(std::ios::out | std::ios::binary);
        world.writeWorkerTreeToStream(bytes);
        const std::string data = std::move(bytes).str();
        // Written beside the old file and renamed over it: a failed write keeps the frame's previous tree.
        bool written = false;
        if (!path.isEmpty() && FileSystemHelper::ensureDirForFile(path)) {
            SaveFile file(path);
            const auto size = static_cast<qint64>(data.size());
            written = openReplacing(file) && file.write(data.data(), size) == size && commitWhole(file, size);
        }
        if (!written)
            qWarning().noquote() << objectName() + QStringLiteral(": could not write the MPI domains to ") + path
                    + QStringLiteral(".");
    }
    return Node::saveFrameData(state);
}

void MpiDomain::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (m_visualizeDomains)
        drawables.push_back(&m_domainLines);
}

// The worker tree from the scene.

namespace MPI {

AABB computeSourcesAABB(Scene* scene)
{
    AABB box;
    if (!scene)
        return box;
    for (const auto& [id, node] : scene->nodes()) {
        auto* spatial = qobject_cast<Spatial*>(node);
        if (!spatial || !spatial->contributesToMPIDefaultAABB() || spatial->behavior() == Node::NodeState::inactive)
            continue;
        spatial->transform();
        spatial->updateAABB();
        if (spatial->aabb().isValid())
            box.merge(spatial->aabb());
    }
    return box;
}

namespace {

MpiDomain* sceneMpiDomain(Scene* scene)
{
    if (!scene || !scene->managerRoot() || !scene->managerRoot()->simulationManager())
        return nullptr;
    return qobject_cast<MpiDomain*>(scene->managerRoot()->simulationManager()->mpiDomain());
}

} // namespace

void World::buildWorkerTree(MpiDomain* domain, const AABB& box)
{
    buildWorkerTreeOver(box);
    if (domain)
        domain->logStructureAABB(box.max() - box.min());
}

void World::buildDefaultWorkerTree(Scene* scene)
{
    AABB box = computeSourcesAABB(scene);
    constexpr float kMargin = 1e-6f;
    if (box.isValid()) {
        for (int a = 0; a < 3; ++a) {
            box.min()[a] -= kMargin;
            box.max()[a] += kMargin;
        }
    } else {
        box = AABB(Math::vec3f(-1.0f, -1.0f, -1.0f), Math::vec3f(1.0f, 1.0f, 1.0f));
    }
    buildWorkerTree(sceneMpiDomain(scene), box);
}

namespace {

/// The worker tree of a scene's MPI domain (see World::buildOrLoadWorkerTree).
void buildOrLoadSceneWorkerTree(World&, Scene* scene)
{
    MpiDomain* domain = sceneMpiDomain(scene);
    if (!domain && scene)
        domain = qobject_cast<MpiDomain*>(scene->createObject(
            QStringLiteral("Mpi domain"), QStringLiteral("MpiDomain_1"), Constants::InitMode::New, 0));
    if (!domain)
        throwCritical<std::runtime_error>("Could not create MPI domain!");
    domain->loadOrBuildWorkerTreeForCurrentState();
}

// The scene's worker tree serves the world's buildOrLoadWorkerTree through the registration.
const bool kWorkerTreeLoaderRegistered = [] {
    World::registerWorkerTreeLoader(&buildOrLoadSceneWorkerTree);
    return true;
}();

} // namespace

} // namespace MPI

} // namespace Merix::Core
