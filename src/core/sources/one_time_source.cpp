// The one-time source: when it emits, how its generated particles reach every MPI worker and the receiver, and
// the per-frame emission records that let a restarted run remove an earlier emission first.

#include "core/sources/one_time_source.h"

#include "core/context/scene_context.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/frame_info.h"
#include "core/objects/quantity_info.h"
#include "core/particles/particle_receiver.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/file_system_helper.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <units.h>

#include <cstring>

namespace Merix::Core {

namespace {

static_assert(sizeof(OneTimeSource::EmitInformation) == 16, "the record travels as four packed words");

/// The record file's words in their stored order; `held` only in the files of version 2.
struct EmitRecordWords
{
    std::int32_t version;
    std::uint32_t solverId;
    std::uint32_t firstId;
    std::uint32_t endId;
    std::uint32_t held;
};
static_assert(sizeof(EmitRecordWords) == OneTimeSource::kHeldCountRecordFileSize, "a record file holds 20 bytes");

/// The bytes a record file of `version` holds; 0 for a version no file has.
qint64 recordFileSize(std::int32_t version)
{
    if (version == OneTimeSource::CURRENT_FILE_VERSION)
        return OneTimeSource::kRecordFileSize;
    return version == OneTimeSource::kHeldCountFileVersion ? OneTimeSource::kHeldCountRecordFileSize : 0;
}

bool oneTimeSourceDistributed()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

bool oneTimeSourceOnMaster()
{
    return MPI::World::Instance()->ownNodeRank() == 0;
}

} // namespace

OneTimeSource::OneTimeSource(PluginFactory* factory)
    : ParticleSource(factory)
{
    m_colorsOutdated = true;
    updateAABB();
    QObject::connect(this, &Spatial::globalTransformChanged, this, [this] {
        updateAABB();
        setDirtyParticleSampling(true);
    });
    m_recordFiles = registerStorage(Storage::modelFrameBased(this, Storage::Category::SimulationData)
                                        .objectDir()
                                        .frameFile(QStringLiteral("mxstate"), QString()));
}

OneTimeSource::~OneTimeSource() = default;

// Object model.

void OneTimeSource::registerStatistics()
{
    ParticleSource::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    m_emittedVolumeItem = registerStatistic<units::volume::cubic_meters, float>(
        Identifier("Emitted Volume", StatisticType::Cumulative()), " ");
}

void OneTimeSource::addProperties()
{
    const QString settings = QStringLiteral("Settings");
    addProperty(QStringLiteral("emitFrame"), QStringLiteral("emit frame"), settings,
        QStringLiteral("The frame in which the volume is emitted."), true);
    PropertyMetaInfo* info = addProperty(QStringLiteral("particlesToGenerate"), QStringLiteral("number particles"),
        QStringLiteral("Information"), QStringLiteral("The number of particles that will sample the emitted volume."),
        false);
    info->m_Writable = false;
    info = addProperty(QStringLiteral("velocity"), QStringLiteral("emit velocity"), settings,
        QStringLiteral("The initial velocity of the emitted particles."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::velocity::meters_per_second {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
    ParticleSource::addProperties();
}

void OneTimeSource::addPropertyGroups()
{
    ParticleSource::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Information"), false);
}

// Settings.

void OneTimeSource::setVelocity(const Math::vec3d& v)
{
    if (v[0] == m_velocity[0] && v[1] == m_velocity[1] && v[2] == m_velocity[2])
        return;
    m_velocity = v;
    Q_EMIT velocityChanged(v);
}

void OneTimeSource::setDrawParticlePositions(bool on)
{
    m_drawParticlePositions = on;
    if (on) {
        const BufferSet::AbstractBuffer* column = m_particles.findBuffer("Color");
        if (!column || !column->isEnabled())
            m_particles.addUniqueBuffer<Color32>("Color", false, nullptr, Color32(0, 0, 0, 0));
        return;
    }
    removeColorColumn();
}

void OneTimeSource::removeColorColumn()
{
    BufferSet::AbstractBuffer* column = m_particles.findBuffer("Color");
    if (column && column->isEnabled())
        m_particles.removeBuffer(column);
}

void OneTimeSource::clearPreview()
{
    setDrawParticlePositions(false);
}

void OneTimeSource::setSourceSpacing(double spacing)
{
    ParticleSource::setSourceSpacing(spacing);
    clearPreview();
    setDirtyParticleSampling(true);
}

void OneTimeSource::clearReleasingParticleVector()
{
    m_particles.clear();
    setDirtyParticleSampling(true);
}

void OneTimeSource::reset()
{
    clearReleasingParticleVector();
}

// Emission.

bool OneTimeSource::sourceEmitsAtTime(const SceneState& state) const
{
    if (!active())
        return false;
    // Exactly the frame's time: a restart at that frame must emit again, any other step never.
    return state.m_time == objectFrameMapper().computeFrameTime(m_emitFrame);
}

void OneTimeSource::prepareForSimulation()
{
    if (!scene())
        return;
    const SceneState& state = sceneContext()->sceneState();
    if (consoleDebug())
        qInfo() << objectName() << "calling prepare for simulation at" << state.m_time;
    if (sourceEmitsAtTime(state))
        doSafeVolumeEmission(state);
}

void OneTimeSource::doSafeVolumeEmission(const SceneState& state)
{
    deleteEmittedParticles(state);
    m_emittingAgain = true;
    const auto done = qScopeGuard([this] { m_emittingAgain = false; });
    update(state, 0.0);
}

void OneTimeSource::broadcastReleasingSet()
{
    MPI::WorldInterface& backend = MPI::World::Instance()->implementation();
    std::uint64_t count = m_particles.numItems();
    backend.broadcastData(reinterpret_cast<unsigned char*>(&count), sizeof(count), 0);
    if (!oneTimeSourceOnMaster())
        m_particles.resize(static_cast<std::size_t>(count));
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers()) {
        if (!column->isEnabled())
            continue;
        const std::size_t bytes = static_cast<std::size_t>(count) * column->itemSize();
        if (bytes == 0)
            continue;
        backend.broadcastData(static_cast<unsigned char*>(column->data()), bytes, 0);
    }
}

void OneTimeSource::emitNow(const SceneState&, const double&)
{
    // Every worker must hold the same columns for the transfer; the preview colours are not sent.
    m_drawParticlePositions = false;
    removeColorColumn();

    MPI::World& world = *MPI::World::Instance();
    double maxSpeed = 0.0;
    if (!oneTimeSourceOnMaster()) {
        if (oneTimeSourceDistributed()) {
            world.queueRunInMPIThread([this] { broadcastReleasingSet(); });
            world.waitForMessages("Receiving one time source particles...");
        }
    } else {
        generateParticles();
        if (m_applyInitialVelocities)
            maxSpeed = setInitialVelocities();
        if (oneTimeSourceDistributed()) {
            world.queueRunInMPIThread([this] { broadcastReleasingSet(); });
            world.waitForMessages("Broadcasting one time source particles...");
        }
    }

    // A restart that emits again where the receiver still holds the earlier emission (a record that named other
    // particles) would hold them twice: the run stops before they are added, as for particles packed too closely.
    if (m_emittingAgain) {
        const std::size_t doubled = particlesOnReceiverParticles();
        if (doubled > 0 && doubled * 2 >= m_particles.numItems()) {
            const auto* solver = dynamic_cast<const ParticleSolver*>(receiver());
            throwCritical<std::runtime_error>(
                QStringLiteral("\"%1\" cannot emit again at frame %2: %3 of its %4 particles would lie on particles "
                               "\"%5\" holds already (within half its spacing of %6 m), so the liquid would hold "
                               "them twice. Reset the simulation data to simulate anew, or start from a later frame.")
                    .arg(objectName())
                    .arg(getCurrentObjectFrame())
                    .arg(doubled)
                    .arg(m_particles.numItems())
                    .arg(solver->objectName())
                    .arg(solver->spacing())
                    .toStdString());
        }
    }
    if (receiver()) {
        const double volume = static_cast<double>(m_particles.numItems()) * receiver()->particleVolume();
        if (m_emittedVolumeItem) {
            m_emittedVolumeItem->updateForAverageReduction();
            m_emittedVolumeItem->logFloat(static_cast<float>(volume));
        }
    }
    setInitialTemperatures();
    addParticlesToSolver(maxSpeed, true);
    if (receiver())
        receiver()->notifyOneTimeSourceEmission();
    if (!m_drawParticlePositions)
        clearReleasingParticleVector();
}

// Emission records.

QString OneTimeSource::recordFilePath(int frame) const
{
    return m_recordFiles ? m_recordFiles->absolutePath({ frame }) : QString();
}

Constants::ReturnType OneTimeSource::saveFrameData(const SceneState&)
{
    const int frame = getCurrentObjectFrame();
    const auto found = m_emitInformation.find(frame);
    if (found == m_emitInformation.end() || !receiver())
        return Constants::ReturnType::ReturnSuccess;
    // A distributed run counted over its workers before the first worker saves.
    if (!oneTimeSourceDistributed())
        noteEmissionHeldAtFrame();
    const QString path = recordFilePath(frame);
    if (path.isEmpty())
        return Constants::ReturnType::ReturnCannotOpenFile;
    FileSystemHelper::ensureDirForFile(path);
    // Written beside the old file and renamed over it: a failed write keeps the previous record. A record that
    // cannot be written fails the frame as its receiver's frame would: a run from this frame could not remove the
    // emission that the receiver's frame holds.
    FileReplacement file(path);
    if (!file.open())
        throwSolverDataWriteFailure(path, file.errorString());
    const EmitInformation& record = found->second;
    // A receiver that holds the whole emission keeps the first format, which every earlier version reads.
    const bool whole = record.m_held == kHeldWholeRange || record.m_held == record.m_endId - record.m_firstId;
    const EmitRecordWords words { whole ? CURRENT_FILE_VERSION : kHeldCountFileVersion, record.m_solverId,
        record.m_firstId, record.m_endId, record.m_held };
    file.stream().write(reinterpret_cast<const char*>(&words), recordFileSize(words.version));
    if (!file.commit())
        throwSolverDataWriteFailure(path, file.errorString());
    if (consoleDebug())
        qInfo().noquote() << QStringLiteral("Source ") + objectName() + QStringLiteral(" values saved at frame ")
                + QString::number(frame);
    return Constants::ReturnType::ReturnSuccess;
}

bool OneTimeSource::recordExpected(int frame) const
{
    // A record is written at the emission frame of every run that emitted there; a frame the source never saved,
    // or a receiver that holds nothing an emission could have left, needs none.
    const FrameInfo& cached = frameInfo();
    const auto* solver = dynamic_cast<const ParticleSolver*>(receiver());
    return frame == m_emitFrame && cached.first >= 0 && frame >= cached.first && frame <= cached.last && solver
        && solver->getNumParticles() > 0;
}

void OneTimeSource::blockRunFrom(int frame, const QString& path, const QString& cause) const
{
    // A record in memory wins over the file, so the restart can remove the earlier emission.
    if (frame != m_emitFrame || m_emitInformation.contains(frame))
        return;
    if (const SceneContext* owner = sceneContext())
        owner->noteRunBlocker(QStringLiteral("the emission record %1 of \"%2\" %3. The particles it emitted at "
                                             "frame %4 cannot be told from the others, and emitting again would "
                                             "fill its volume a second time. Reset the simulation data to simulate "
                                             "anew, or start from a later frame.")
                                  .arg(path, objectName(), cause)
                                  .arg(frame));
}

Constants::ReturnType OneTimeSource::loadFrameData(const SceneState&)
{
    const int frame = getCurrentObjectFrame();
    bool loaded = false;
    const auto readRecord = [this, frame, &loaded]() -> Constants::ReturnType {
        if (!oneTimeSourceOnMaster()) {
            if (consoleDebug())
                qInfo().noquote() << objectName() + QStringLiteral(" values loaded at frame ") + QString::number(frame);
            return Constants::ReturnType::ReturnSuccess;
        }
        const QString path = recordFilePath(frame);
        // Refused before anything opens it, as the scene file is: a FIFO would keep the reader waiting for a writer.
        if (const QString kind = notRegularFileCause(path); !kind.isEmpty()) {
            const QString cause = QStringLiteral("cannot be read: ") + kind.chopped(1);
            qWarning().noquote() << objectName() + QStringLiteral(": the emission record ") + path + QStringLiteral(" ")
                    + cause + QStringLiteral(".");
            blockRunFrom(frame, path, cause);
            return Constants::ReturnType::ReturnFail;
        }
        QFile file;
        FileReadRefusal refusal;
        if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal)) {
            if (!refusal.missing)
                blockRunFrom(frame, path, QStringLiteral("cannot be opened"));
            else if (recordExpected(frame))
                blockRunFrom(frame, path, QStringLiteral("is missing"));
            return Constants::ReturnType::ReturnCannotOpenFile;
        }
        EmitRecordWords words {};
        const qint64 read = file.read(reinterpret_cast<char*>(&words), sizeof(words));
        // The size the version word asks for; a file too short to hold one is measured against the first format.
        const qint64 versionSize
            = read >= static_cast<qint64>(sizeof(words.version)) ? recordFileSize(words.version) : kRecordFileSize;
        const bool known = versionSize > 0;
        const bool whole = !known || (read == versionSize && file.atEnd());
        // A short file would insert words that were never read and delete an arbitrary range on restart.
        if (!whole || !known) {
            const QString cause = !whole
                ? QStringLiteral("is damaged: it holds %1 bytes, a record %2").arg(file.size()).arg(versionSize)
                : QStringLiteral("is damaged: its format version is %1, not %2 or %3")
                      .arg(words.version)
                      .arg(CURRENT_FILE_VERSION)
                      .arg(kHeldCountFileVersion);
            qWarning().noquote() << objectName()
                    + QStringLiteral(" values saved in unsupported format. You should reset and resimulate your "
                                     "scene.");
            blockRunFrom(frame, path, cause);
            return Constants::ReturnType::ReturnFail;
        }
        // A record already in memory wins over the file. One that names another solver or other particles would
        // remove the wrong particles, or none, before the emission again at this frame.
        const EmitInformation record { words.firstId, words.endId, words.solverId,
            words.version == kHeldCountFileVersion ? words.held : kHeldWholeRange };
        if (!m_emitInformation.contains(frame)) {
            if (const QString mismatch = recordMismatch(record); !mismatch.isEmpty()) {
                qWarning().noquote() << objectName() + QStringLiteral(": the emission record ") + path
                        + QStringLiteral(" ") + mismatch + QStringLiteral(".");
                blockRunFrom(frame, path, mismatch);
                return Constants::ReturnType::ReturnFail;
            }
        }
        m_emitInformation.try_emplace(frame, record);
        loaded = true;
        if (consoleDebug())
            qInfo().noquote() << objectName() + QStringLiteral(" values loaded at frame ") + QString::number(frame);
        return Constants::ReturnType::ReturnSuccess;
    };
    const Constants::ReturnType result = readRecord();

    // Every worker takes part, also after a failed read, so that they all learn whether a record came.
    if (oneTimeSourceDistributed()) {
        MPI::World& world = *MPI::World::Instance();
        world.queueRunInMPIThread([this, frame, &loaded] {
            MPI::WorldInterface& backend = MPI::World::Instance()->implementation();
            unsigned char flag = loaded ? 1 : 0;
            backend.broadcastData(&flag, 1, 0);
            if (flag == 0)
                return;
            EmitInformation& record = m_emitInformation[frame];
            backend.broadcastData(reinterpret_cast<unsigned char*>(&record), sizeof(record), 0);
        });
        world.waitForMessages("Syncing one time source emit information.");
    }
    return result;
}

} // namespace Merix::Core
