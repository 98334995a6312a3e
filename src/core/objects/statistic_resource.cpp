#include "core/objects/statistic_resource.h"

#include "core/objects/manager.h"
#include "core/statistics/float_recorder.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <QtCore/QFileInfo>

#include <limits>

namespace Merix::Core {

namespace {

[[noreturn]] void failImport(bool missing, const char* prefix, const QString& path)
{
    const std::string text = std::string("StatisticResource::importStats: ") + prefix + path.toStdString();
    if (missing)
        throwCritical<FileNotFoundError>(text);
    throwCritical<InvalidFileError>(text);
}

} // namespace

StatisticResource::StatisticResource(PluginFactory* factory)
    : Resource(factory)
{
    // Same file as every node's, but stored as a resource: deleting simulation data must not remove it.
    statisticsFileItem().replace(
        Storage::single(this, Storage::Category::Resources).managerDir().objectNameFile(QStringLiteral("stats")));
}

StatisticResource::~StatisticResource() = default;

std::vector<QString> StatisticResource::supportedImportFormats()
{
    return { QStringLiteral(".stats"), QStringLiteral(".csv") };
}

std::vector<QString> StatisticResource::supportedImportFormatsApplicationName()
{
    return { QStringLiteral("Calvento"), QStringLiteral("Other") };
}

void StatisticResource::importStats(const QString& path)
{
    // A link that leads round in a circle is there, not missing: its reader names the cause.
    if (path.isEmpty() || (!QFileInfo::exists(path) && notRegularFileCause(path).isEmpty()))
        failImport(true, "Cannot import, because file does not exist: ", path);
    FloatRecorder& recorder = *statisticsRecorder();
    recorder.clear();
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("csv")) {
        int result = 0;
        try {
            result = CsvInterface::readCSV(
                &recorder, path.toUtf8().toStdString(), ';', std::numeric_limits<std::size_t>::max(), nullptr);
        } catch (const InvalidFileError&) {
            // A refused cell leaves the rows before it: the recorder is emptied as for every failed import.
            recorder.clear();
            throw;
        }
        if (result != 1)
            failImport(false, "Could not parse the CSV file properly: ", path);
    } else if (suffix == QLatin1String("stats")) {
        if (!recorder.readFromFile(path, std::nullopt))
            failImport(false, "Could not parse the Calvento Statistic file properly: ", path);
    } else {
        failImport(false, "Unknown file type for a statistic resource: ", path);
    }
    registerStatisticsFromRecorder();
    writeStatisticsFile();
}

// A resource without a manager, or one whose scene has no cache folder yet, has nowhere to write: that is
// reported like a file that cannot be opened, and the import stands. A file that has its place and cannot be written
// there fails the import with its path and the reason: a later opening would not have the imported values.
void StatisticResource::writeStatisticsFile()
{
    QString path;
    if (manager()) {
        manager()->fullCachePath(true);
        path = absoluteStatisticsFilePath();
        if (!path.isEmpty()) {
            FileReplacement file(path);
            if (file.open()) {
                statisticsRecorder()->writeToStream(file.stream());
                if (file.commit())
                    return;
            }
            throwCritical<IoFailure>(QStringLiteral("Could not write statistics file %1 for %2 (%3)")
                                         .arg(path, objectName(), file.errorString())
                                         .toStdString());
        }
    }
    logCritical(QStringLiteral("Could not write statistics file %1 for %2").arg(path, objectName()).toStdString());
}

void StatisticResource::registerStatisticsFromRecorder()
{
    for (const auto& [name, sequence] : statisticsRecorder()->sequences()) {
        const StatisticMetaInfo metaInfo = *sequence.m_metaInfo;
        if (!isAlreadyRegistered(metaInfo.identifier()))
            registerStatisticRuntimeUnit<float>(metaInfo, " ");
    }
}

bool StatisticResource::clearStatisticsOnReset() const
{
    return false;
}

bool StatisticResource::loadStatisticsHistory(const std::string& path)
{
    const bool loaded = Resource::loadStatisticsHistory(path);
    if (loaded)
        registerStatisticsFromRecorder();
    return loaded;
}

void StatisticResource::deleteData(const Utility::DeleteRequest& request)
{
    Storage::StorageUser::deleteData(request);
}

void StatisticResource::registerStatistics() { }

void StatisticResource::addProperties()
{
    Resource::addProperties();
    setBehavior(NodeState::inactive);
    setShowInPropertyAndKeyframeEditor("behavior", false);
    setTrackStatistics(false);
}

void StatisticResource::addPropertyGroups()
{
    Resource::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Statistics"), false);
}

} // namespace Merix::Core
