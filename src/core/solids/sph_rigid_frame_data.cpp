// A solid's bookkeeping around the simulation: the statistic items it registers, the per-frame film data it saves
// and loads beside the rigid state, what it adds to deleting, listing and measuring its data, and the export of
// its boundary particles to CSV files.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <cmath>
#include <ios>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

constexpr unsigned int kFrameDataFlag = RigidParticleSubsampling::kFlagFrameExtension;
// Exportable columns: the per-frame data (16) or the static thermal boundary data (128).
constexpr unsigned int kExportableFlags = 144;

} // namespace

void SphRigid::registerStatistics()
{
    ParticleRigid::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Scalar = units::dimensionless::scalar;
    m_statisticItems.clear();
    const auto keep = [this](StatisticRegisterItemBase* item, bool advanced) {
        item->setAdvancedImpl(advanced);
        m_statisticItems.push_back(item);
        return item;
    };
    const auto timing = [&](const char* name, bool advanced) {
        return keep(
            registerTiming<units::time::milliseconds, float>(Identifier(name, StatisticType::None()), " "), advanced);
    };
    const auto scalar = [&](const char* name, const StatisticTypeInfoInterface& type) {
        return keep(registerStatistic<Scalar, float>(Identifier(name, type), " "), false);
    };
    // Nothing logs the texture and voxel-tree timings yet; they keep their place in the statistics files.
    for (const char* name : { "Update 3D Texture", "Build Voxel BVH", "Fill 3D Texture", "Compute Grid Size",
             "Allocate Texture", "Transfer Texture" })
        timing(name, true);
    m_extractSurfaceCellStatistic = timing("Extract Surface Cell", true);
    m_filmVolumeStatistic = keep(registerStatistic<units::volume::cubic_meters, float>(
                                     Identifier("Volume of Wetting Film", StatisticType::None()), " "),
        false);
    scalar("Volume Scale", StatisticType::Minimum());
    scalar("Volume Scale", StatisticType::Maximum());
    timing("Sampling Triangles", false);
    timing("Finding Edges", true);
    timing("Copy Edge Position", true);
    timing("Sampling Edges/Vertices", false);
    scalar("Translational Kinetic Energy", StatisticType::None());
    scalar("Rotational Kinetic Energy", StatisticType::None());
    scalar("Potential Energy", StatisticType::None());
    scalar("Energy", StatisticType::Sum());
}

void SphRigid::showHideStatistics()
{
    if (m_filmMax == 0.0)
        clearStatisticData(StatisticMetaInfo::Identifier("Volume of Wetting Film", StatisticType::None()));
}

Utility::MemoryConsumption SphRigid::memoryConsumption() const
{
    Utility::MemoryConsumption report = ParticleRigid::memoryConsumption();
    // The voxel tree of surface sampling lives only while a level is sampled: between samplings it holds nothing.
    report.insertConsumer(QStringLiteral("mesh bvh"), static_cast<unsigned long>(0));
    return report;
}

Constants::ReturnType SphRigid::saveFrameData(const SceneState& state)
{
    const Constants::ReturnType result = ParticleRigid::saveFrameData(state);
    if (isParticleSamplingDirty())
        return result;
    ensureBaseSamplingIsSaved();
    // The film, and the contact kinds of a dynamic solid of the particle rigid-body world.
    const bool contacts = rigidType() == dynamic && particleRigidBodyObject();
    if ((m_filmMax != 0.0 || contacts) && behavior() == NodeState::active && cacheData() && manager()) {
        const QString path = m_frameExtensionItem->absolutePath({ getCurrentObjectFrame() });
        serializeSubsamplingExtensionToDisk(path.toUtf8().toStdString(), kFrameDataFlag, true);
    }
    return result;
}

bool SphRigid::ensureContactColumns()
{
    if (rigidType() != dynamic || !particleRigidBodyObject())
        return false;
    bool any = false;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i) {
            RigidParticleSubsampling* cell = level->getSubsampling(i);
            if (!cell || !cell->isGenerated() || cell->getNumParticles() == 0)
                continue;
            any = true;
            if (!cell->findComponent<ParticleRigidBodySamplingExtension>())
                cell->addComponent(std::make_unique<ParticleRigidBodySamplingExtension>(cell));
        }
    }
    return any;
}

Constants::ReturnType SphRigid::loadFrameData(const SceneState& state)
{
    // Loading skips only inactive solids: a cached one shows the films of the frames it saved while active. A
    // dynamic solid of the particle rigid-body world takes its contact kinds back too; a frame without them (saved
    // before any step, or by an earlier version) leaves every contact undecided.
    const bool contacts = ensureContactColumns();
    m_pendingContactFrame.reset();
    // Not sampled yet: the kinds wait for the first step, which samples the cells the frame's contacts lie in.
    if (!contacts && rigidType() == dynamic && behavior() != NodeState::inactive && manager())
        m_pendingContactFrame = getCurrentObjectFrame();
    if (behavior() != NodeState::inactive && manager() && (contacts || m_filmMax != 0.0)) {
        const QString path = m_frameExtensionItem->absolutePath({ getCurrentObjectFrame() });
        // A frame saved without film or contacts has no file; one that is there and cannot be read refuses the
        // frame when it holds film, so that no run goes on without the film it saved. Contacts that cannot be
        // read start undecided, as after a frame without them.
        if (!loadSubsamplingExtensionFromDisk(path.toUtf8().toStdString(), kFrameDataFlag) && m_filmMax != 0.0
            && !path.isEmpty() && QFileInfo(path).isFile()) {
            const QString message = QStringLiteral("Error while reading file: ") + path
                + QStringLiteral(": The film of \"") + objectName()
                + QStringLiteral("\" cannot be read from it (the warning before says why).");
            qCritical().noquote() << message;
            if (const SceneContext* owner = sceneContext())
                owner->noteUnreadableFrame(message);
        }
    }
    showHideStatistics();
    return ParticleRigid::loadFrameData(state);
}

void SphRigid::takePendingContactKinds()
{
    if (!m_pendingContactFrame)
        return;
    const int frame = *m_pendingContactFrame;
    m_pendingContactFrame.reset();
    // Only the first step takes them: cells it leaves unsampled start their contacts undecided when they are sampled,
    // rather than with kinds of a frame the run has left.
    if (!ensureContactColumns())
        return;
    const QString path = m_frameExtensionItem->absolutePath({ frame });
    // A frame without the file (saved before any step) starts its contacts undecided, as the columns are.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    loadSubsamplingExtensionFromDisk(path.toUtf8().toStdString(), kFrameDataFlag);
}

void SphRigid::deleteData(const Utility::DeleteRequest& request)
{
    if (!scene())
        return;
    if (usesLazySampling() && request.operation == Utility::DeleteRequest::DeleteAll) {
        getUniformSamplingForLevel(0)->deleteData(request);
        m_colorsOutdated = true;
        if (Collider* collider = sceneContext()->collider())
            collider->notifyResampling(this);
    }
    ParticleRigid::deleteData(request);
}

void SphRigid::directoriesAndFilesFootprint(QStringList& directories, QStringList& files) const
{
    ParticleRigid::directoriesAndFilesFootprint(directories, files);
    files.append(QString::fromUtf8(getParticleSamplingFileName().c_str()));
}

void SphRigid::getExportableBufferIds(std::vector<std::string*>& ids) const
{
    // Every cell of a dynamic sampling has the columns of the first.
    const BufferSet* set = nullptr;
    if (!usesLazySampling())
        set = singularParticles(false);
    else if (!m_samplings.empty() && m_samplings.front()->numSubsamplings() > 0)
        if (const RigidParticleSubsampling* cell = m_samplings.front()->getSubsampling(0))
            set = cell->particlesConst();
    if (!set)
        return;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : set->buffers())
        if (column->isEnabled() && (column->flags() & kExportableFlags) != 0)
            ids.push_back(const_cast<std::string*>(&column->name()));
}

void SphRigid::writeParticlesToCSV(const QString& path, bool objectSpace) const
{
    if (usesLazySampling())
        throwCritical<std::runtime_error>(
            "Rigid particle CSV export is currently not supported when using dynamic sampling!");
    BufferSet* set = singularParticles(false);
    BufferSet::AbstractBuffer* column
        = set ? set->findBuffer(objectSpace ? "objectSpacePosition" : "Position") : nullptr;
    if (!column)
        return;
    // The position column is exported through the frame-data flag; a guard gives it back its own flags, also when
    // the writer throws.
    struct FlagRestorer
    {
        BufferSet::AbstractBuffer* column;
        std::uint32_t flags;
        ~FlagRestorer() { column->setFlags(flags); }
    } restorer { column, column->flags() };
    column->setFlags(column->flags() | kFrameDataFlag);
    QString failure;
    const bool written = CsvInterface::writeBufferSetToCSV(set, set->numItems(), path.toUtf8().toStdString(), 0,
        kExportableFlags, ';', std::numeric_limits<float>::quiet_NaN(), nullptr, true, true, std::ios::out, &failure);
    // As the liquids' export: a file that could not be written is an error, not an empty success.
    if (!written)
        throwCritical<IoFailure>(QStringLiteral("Writing particles to CSV failed for file location: %1 (%2)")
                                     .arg(path, failure)
                                     .toStdString());
}

} // namespace Merix::Core
