#pragma once

#include "core/objects/resource.h"

#include <QtCore/QString>

#include <string>
#include <vector>

namespace Merix::Core {

/// Statistics recorded elsewhere, imported from a statistics history file or a CSV table, shown like any
/// object's statistics so that they can be compared with a simulation's. The imported series are written to
/// the resource's own statistics file, which resets and deletions of simulation data leave in place and
/// which is read back when the scene is opened. The resource is inactive and records nothing itself.
class StatisticResource : public Resource
{
    Q_OBJECT

public:
    explicit StatisticResource(PluginFactory* factory);
    ~StatisticResource() override;

    /// ".stats", ".csv".
    static std::vector<QString> supportedImportFormats();
    /// The applications the formats belong to, index-aligned with supportedImportFormats().
    static std::vector<QString> supportedImportFormatsApplicationName();

    /// Replaces the recorded series by those of the file at `path` (suffix "csv" or "stats", any case),
    /// registers the new ones and rewrites the statistics file. Throws FileNotFoundError for an empty path or
    /// a missing file and InvalidFileError for an unknown suffix or a file that cannot be read (the recorder is
    /// then empty; a CSV cell the table reader refuses throws its InvalidFileError, naming the line and the
    /// column). A statistics file that cannot be written is reported as a critical message only.
    void importStats(const QString& path);
    /// Registers an item for every recorded series that has none; items of vanished series stay.
    void registerStatisticsFromRecorder();

    bool clearStatisticsOnReset() const override;
    bool loadStatisticsHistory(const std::string& path) override;
    /// Hands the request to the storage items only: the imported series are not cropped.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// Registers nothing: the resource's statistics come from imports only.
    void registerStatistics() override;
    /// Inactive, hidden behaviour; "trackStatistics" off.
    void addProperties() override;
    /// The group "Statistics" disabled.
    void addPropertyGroups() override;

private:
    void writeStatisticsFile();
};

} // namespace Merix::Core
