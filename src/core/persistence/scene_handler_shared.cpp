#include "core/persistence/scene_handler_shared.h"

#include "core/objects/spatial.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/statistics/statistic_register_item.h"
#include "core/storage/staged_change.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>

#include <cstdint>
#include <exception>
#include <stdexcept>

// What every source file of the scene handler reads: its scene, the engine's turn, the views check, and the helpers
// of scene_handler_shared.h, which the scene serializer shares (so this file calls nothing of the serializer). The
// files call each other one way, from the top: scene_handler.cpp (the lifecycle), scene_handler_run.cpp (the run),
// scene_handler_frame_ranges.cpp, scene_handler_record.cpp (the record and the scene folder),
// scene_handler_frames.cpp (the frame loads, and the frame record's fault that they and the changes check), this
// file.

namespace Merix::Core {

namespace SceneHandling {

bool isWorkerZero()
{
    return MPI::World::Instance()->ownNodeRank() == 0;
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

void logTiming(StatisticRegisterItemBase* item, double milliseconds)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(milliseconds));
}

void markStructureChanged(Scene& scene)
{
    scene.changeFlag().setDirty();
    Q_EMIT scene.sceneChanged();
}

QString storedFramesText(const FrameInfo& stored)
{
    return stored.holdsFrames() ? QStringLiteral("the stored frames are %1 to %2").arg(stored.first).arg(stored.last)
                                : QStringLiteral("no frame is stored");
}

void shareWorkerZeroText(QString& shared, const char* checkpoint)
{
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return;
    QByteArray text = world.ownNodeIndex() == 0 ? shared.toUtf8() : QByteArray();
    std::exception_ptr failure;
    world.queueRunInMPIThread([&world, &text, &failure] {
        try {
            MPI::WorldInterface& backend = world.implementation();
            auto length = static_cast<std::uint64_t>(text.size());
            backend.broadcastData(reinterpret_cast<unsigned char*>(&length), sizeof(length), 0);
            text.resize(static_cast<int>(length));
            if (length > 0)
                backend.broadcastData(
                    reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned long>(length), 0);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    world.waitForMessages(checkpoint);
    if (failure)
        std::rethrow_exception(failure);
    // With its length: the text may hold a NUL (the run blockers after the read errors), where a plain conversion
    // ends.
    shared = QString::fromUtf8(text.constData(), text.size());
}

KeptFrameRanges::KeptFrameRanges(Scene& scene)
    : m_scene(scene)
    , m_sceneRange(scene.frameInfo())
{
    for (const auto& [id, node] : scene.nodes())
        if (auto* spatial = dynamic_cast<Spatial*>(node))
            m_ranges.emplace_back(spatial, spatial->frameInfo());
}

void KeptFrameRanges::restore() const
{
    for (const auto& [spatial, range] : m_ranges)
        spatial->setFrameInfo(range);
    m_scene.setFrameInfo(m_sceneRange);
}

HeldReplacement::HeldReplacement(Scene& scene, const QString& folder, int start)
    : change(std::make_unique<Storage::StagedChange>(
        folder, Storage::StagedChange::Kind::Hold, QStringLiteral("replacement of the frames after a run's start")))
    , listed(scene)
    , start(start)
{ }

HeldReplacement::~HeldReplacement() = default;

} // namespace SceneHandling

using namespace SceneHandling;

Scene& SceneHandler::requireScene() const
{
    if (!m_scene)
        throwCritical<std::runtime_error>("Scene not set!");
    return *m_scene;
}

Node* SceneHandler::rigidBodyWorld() const
{
    return m_managerRoot ? m_managerRoot->simulationManager()->rigidBodyWorld() : nullptr;
}

ParallelUtils::EngineTurn SceneHandler::engineTurn(
    const ParallelUtils::EngineTurn::Poll& poll, ParallelUtils::EngineTurn::Join join) const
{
    return ParallelUtils::EngineTurn(this, &SceneHandler::engineTurnName, poll, join);
}

void SceneHandler::refuseWhileColumnsViewed() const
{
    if (m_columnViewsCheck)
        m_columnViewsCheck();
}

QString SceneHandler::engineTurnName(const void* handler)
{
    const Scene* scene = static_cast<const SceneHandler*>(handler)->currentScene();
    if (!scene)
        return QStringLiteral("A scene handler without a scene");
    return QStringLiteral("Scene \"%1\"").arg(QDir::toNativeSeparators(scene->serializer().sceneFilePath()));
}

SceneState& SceneHandler::synchronizedSceneState() const
{
    return requireScene().sceneState();
}

} // namespace Merix::Core
