// The exports of FluidPropertySensor: they step the scene through its handler's post-processing pass and write
// through the formats' writers, so they live with the formats rather than with the sensors below them.

#include "core/buffers/buffer_set_export.h"
#include "core/context/frame_synchronizer.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/post_processing_pass.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>

#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace Merix::Core {

void FluidPropertySensor::exportSampleDataToCSV(FrameSynchronizer* sceneHandler,
    const Storage::StorageItem<Storage::ViewFramePathValues>& csvItem, int firstFrame, int lastFrame,
    bool localCoordinates, const std::vector<std::string>& valueNames, ExportSensorSamplesCSVInterface* owner,
    ProgressInterface* progress)
{
    // Ends the pass, and returns the scene to its frame, also when an exception leaves the export.
    PostProcessingPass pass(sceneHandler, false);
    FileSystemHelper::ensureDirForFile(csvItem.absolutePath(Storage::ViewFramePathValues { 0 }));
    // The other frames are still written; the caller learns of every one that was not.
    std::vector<std::string> unwritten;
    const std::function<void(int)> exportFrame = [&](int frame) {
        PositionalSensorData table = exportTable();
        exportData(localCoordinates, valueNames, owner, table);
        const std::string path = csvItem.absolutePath(Storage::ViewFramePathValues { frame }).toUtf8().toStdString();
        CsvInterface::writeFrameTable(table, path, unwritten);
    };
    pass.loadFrames(QStringLiteral("Exporting data to CSV file"), firstFrame, lastFrame, exportFrame, progress);
    if (!unwritten.empty()) {
        pass.finish();
        throwCritical<FileIOException>("Could not write the CSV files of " + std::to_string(unwritten.size())
            + (unwritten.size() == 1 ? " frame" : " frames") + ", the first: " + unwritten.front());
    }
    if (progress && progress->getAbortRequested())
        qInfo().noquote() << "[Exporting data to CSV file] Canceled!";
    else
        qInfo().noquote() << QStringLiteral("[Exporting data to CSV file] Finished! Files are located at ")
                + csvItem.representativePath();
    pass.finish();
}

std::unique_ptr<BufferSet> FluidPropertySensor::exportSampleDataToBufferSet(
    bool localCoordinates, const std::vector<std::string>& valueNames, ExportSensorSamplesCSVInterface* owner)
{
    PositionalSensorData table = exportTable();
    exportData(localCoordinates, valueNames, owner, table);
    return BufferSetExporter::writeToBufferSet(table);
}

} // namespace Merix::Core
