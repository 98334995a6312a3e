#include "core/sensors/mesh_sensor_helper.h"

#include "core/context/frame_synchronizer.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/statistics/statistic_register_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/post_processing_pass.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/precise_timer.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>

#include <units.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace Merix::Core::MeshSensorHelper {

namespace {

using MeshSensorTimingItem = StatisticRegisterItem<units::time::milliseconds, float>;

} // namespace

Math::matrix44f worldToObject(SphRigid& rigid)
{
    return Math::cast<float>(rigid.transform().inverted());
}

Math::quatf toFloat(const Math::quatd& q)
{
    return Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
}

Collider* sceneCollider(const Node& node)
{
    return node.scene() ? node.sceneContext()->collider() : nullptr;
}

const SceneState* sceneState(const Node& node)
{
    return node.scene() ? &node.sceneContext()->sceneState() : nullptr;
}

bool sceneHasYUp(const Node& node)
{
    return node.scene() && node.sceneContext()->cameraUpAxis() == Constants::CameraUpAxis::AXIS_Y;
}

ParticleWorldState* sceneParticleWorldState(const Node& node)
{
    return node.scene() ? &node.sceneContext()->particleWorldState() : nullptr;
}

FrameSynchronizer* sceneHandler(const Node& node)
{
    return node.scene() ? node.sceneContext()->frameSynchronizer() : nullptr;
}

StatisticRegisterItemBase* setTiming(
    MeshSensorBase* sensor, const std::string& name, const std::chrono::system_clock::time_point& start)
{
    const StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
    StatisticRegisterItemBase* item = dynamic_cast<MeshSensorTimingItem*>(sensor->getBaseByIdentifier(identifier));
    if (!item)
        item = sensor->registerTiming<units::time::milliseconds, float>(identifier, " ");
    const double elapsed = PreciseTimer::getTimeSince(start);
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(elapsed));
    return item;
}

std::pair<Collider*, double> sceneColliderAndTime(const Node& sensor, const SceneState* state)
{
    SceneContext* owner = sensor.sceneContext();
    if (!owner)
        return { nullptr, state ? state->m_time : 0.0 };
    return { owner->collider(), state ? state->m_time : owner->sceneState().m_time };
}

void exportSampleDataFramesToCSV(PositionalSensorData& table, Collider* collider, SphRigid* rigid, int firstFrame,
    int lastFrame, ProgressInterface* progress, Storage::StorageItem<Storage::ViewFramePathValues>* csvItem,
    SceneContext* scene, const std::function<void()>& fill, const QString& title)
{
    if (progress)
        progress->setProgressText(QStringLiteral("Get solid object sampling..."));
    rigid->regenerateParticles(false);

    // Ends the pass, and returns the scene to its frame, also when an exception leaves the export.
    PostProcessingPass pass(scene->frameSynchronizer(), false);
    FileSystemHelper::ensureDirForFile(csvItem->absolutePath(Storage::ViewFramePathValues { 0 }));

    std::uint32_t sampleCount = static_cast<std::uint32_t>(rigid->getNumParticles());
    table.setNumRows(sampleCount);
    // The other frames are still written; the caller learns of every one that was not.
    std::vector<std::string> unwritten;
    const std::function<void(int)> exportFrame = [&](int frame) {
        if (collider)
            collider->updateGridForPostprocessing(scene->sceneState().m_viewFrameMapper.computeFrameTime(frame));
        const auto samples = static_cast<std::uint32_t>(rigid->getNumParticles());
        if (samples != sampleCount) {
            sampleCount = samples;
            table.setNumRows(samples);
        }
        fill();
        const std::string path = csvItem->absolutePath(Storage::ViewFramePathValues { frame }).toUtf8().toStdString();
        CsvInterface::writeFrameTable(table, path, unwritten);
    };
    pass.loadFrames(title, firstFrame, lastFrame, exportFrame, progress);
    if (!unwritten.empty()) {
        pass.finish();
        throwCritical<FileIOException>("Could not write the CSV files of " + std::to_string(unwritten.size())
            + (unwritten.size() == 1 ? " frame" : " frames") + ", the first: " + unwritten.front());
    }

    if (progress && progress->getAbortRequested())
        qInfo().noquote() << "[Exporting data to CSV file] Canceled!";
    else
        qInfo().noquote() << QStringLiteral("[Exporting data to CSV file] Finished! Files are located at ")
                + csvItem->representativePath();
    pass.finish();
}

} // namespace Merix::Core::MeshSensorHelper
