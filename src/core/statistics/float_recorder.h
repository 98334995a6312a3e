#pragma once

#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/tables/tabular_data_import_target.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/exceptions.h"

#include <QtCore/QObject>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Merix::Core {

class FileWriteChannel;
class Statistic;

/// The statistics history of one object: one column of time stamps shared by all statistics and one
/// sequence of float values per statistic, aligned to it. Read and written as the binary history file, and
/// filled column by column as the target of a CSV import. Used from the thread that drives the object; no
/// lock.
class FloatRecorder : public QObject, public TabularDataImportTarget
{
    Q_OBJECT
    Q_INTERFACES(Merix::Core::TabularDataImportTarget)

public:
    struct Sequence
    {
        std::shared_ptr<TemporalDataSequence<float>> m_data;
        std::shared_ptr<StatisticMetaInfo> m_metaInfo;
        /// How the statistic user compares units when it joins a registered item to this sequence.
        std::int32_t m_unitCheckMode = 0;
        /// Scratch of appendRecord: this sequence's statistic in the record being appended, -1 for none.
        std::int32_t m_recordSlot = -1;
    };
    using Interpolator = std::function<float(const TemporalDataSequence<float>&, float)>;

    /// The version written into history files and sent between MPI workers: the bytes '7', 0, 0, 0.
    static constexpr std::uint32_t STATISTICS_FILE_VERSION = 55;

    FloatRecorder();
    ~FloatRecorder() override;

    /// The first time stamp; the largest float when there is none.
    float minTimestamp() const;
    /// The last time stamp; the lowest float when there is none.
    float maxTimestamp() const;
    /// The largest step between consecutive time stamps; -1 with fewer than two.
    float getMaxTimeInterval() const;
    /// The largest step between consecutive defined values of any sequence; -1 when there is none.
    float getMaxValueInterval() const;

    bool hasSequence(const std::string& name) const;
    bool hasSequence(const StatisticMetaInfo::Identifier& identifier) const;
    /// Logs and throws std::runtime_error for a name the recorder does not hold.
    const Sequence& sequence(const std::string& name) const;
    Sequence& sequence(const std::string& name);
    const Sequence& sequence(const StatisticMetaInfo::Identifier& identifier) const;
    Sequence& sequence(const StatisticMetaInfo::Identifier& identifier);
    /// Also finds statistics asked for by an older name (with a warning); throws SequenceDoesNotExist.
    const Sequence& trySequence(const std::string& name) const;

    /// The interpolator's value, or `defaultValue` when the sequence is missing (logged unless `quiet`) or
    /// empty.
    float interpolateNumber(
        const std::string& name, float time, float defaultValue, bool quiet, const Interpolator& interpolator) const;
    /// Throws SequenceDoesNotExist or SequenceNoData.
    float tryInterpolateNumber(const std::string& name, float time, const Interpolator& interpolator) const;
    /// Of the values that are neither NaN nor undefined; the first value when none qualifies.
    float tryMinimum(const std::string& name) const;
    /// Of the values that are neither NaN nor undefined; the last value when none qualifies.
    float tryMaximum(const std::string& name) const;

    /// The sequence named `name`, or by the identifier's display name when `name` is empty; created empty,
    /// starting at the next row, when absent.
    Sequence& getOrCreateSequence(const StatisticMetaInfo::Identifier& identifier, const std::string& name);
    /// Removing a sequence that existed makes the next save rewrite the file, since the file's columns no
    /// longer match.
    void removeSequence(const std::string& name);
    void clear();
    /// Clears, then takes the other recorder's time stamps (no sequences).
    void copyTimestampsFrom(const FloatRecorder& other);
    /// One row at `time` with the statistics' values; rows at or after `time` are replaced.
    void appendRecord(float time, const std::vector<Statistic>& statistics);
    /// Drops the rows after `time`.
    void cropAfter(float time);
    /// Appends the rows of `older` after `time` and after this history's last row, each statistic's values under
    /// its name (statistics this history lacks are added; its own statistics that `older` lacks stay undefined
    /// there). A pass that replaced the rows up to `time` keeps what `older` held for the times after it.
    void appendRowsAfter(const FloatRecorder& older, float time);
    /// Drops the first `count` rows (all when fewer): a sequence starting after them starts `count` rows
    /// earlier, any other loses its values of those rows and starts at row 0. Always counts as a change.
    void dropFirstRecords(std::size_t count);

    /// Writes the whole history file.
    void writeToStream(std::ostream& stream);
    /// Replaces the content with a history file of version 52 to 55. `objectKind` selects the mapping of
    /// older statistic names. False, with the recorder empty, when the file cannot be used; a file cut short
    /// keeps its complete rows. `source`, the file's path, is named in the messages.
    bool readFromStream(
        std::istream& stream, const std::optional<std::string>& objectKind, const QString& source = QString());
    /// readFromStream of the history file at `path`. False without a file there, and for one that is no regular
    /// file (a FIFO, a device, a folder), which is refused with a warning naming it before anything opens it.
    bool readFromFile(const QString& path, const std::optional<std::string>& objectKind);
    /// Appends the new rows to the file at `path` when it holds a prefix of this history, else writes a new
    /// file that replaces it when complete. Either way a crash or a failed write at any byte leaves a file
    /// that reads as the old history or the new one. A file that cannot be written throws IoFailure "Writing of
    /// statistics file <path> failed! (<reason>)"; the next save writes it anew.
    void extendOrRewriteFile(const std::string& path);
    /// As above, the bytes going through `channel`.
    void extendOrRewriteFile(const std::string& path, FileWriteChannel& channel);

    std::size_t addColumnIndexFromName(const std::string& name, std::size_t column) override;
    void setNumRows(std::size_t rows) override;
    void read(std::size_t row, std::size_t column, std::istringstream* cell) override;

    const std::map<std::string, Sequence>& sequences() const { return m_sequences; }
    const std::vector<float>& timestamps() const { return m_timestamps; }
    const std::string& xAxisColumnName() const { return m_xAxisColumnName; }
    /// The file on disk can no longer be extended and will be written anew.
    bool isRewriteRequired() const { return m_rewriteRequired; }
    DirtyFlag& changeFlag() { return m_changeFlag; }

private:
    /// Drops every row from `row` on.
    void cropToRow(std::size_t row);
    bool tryExtendFile(const std::string& path, FileWriteChannel& channel);

    std::map<std::string, Sequence> m_sequences;
    std::vector<float> m_timestamps;
    std::string m_xAxisColumnName = "time";
    std::vector<TemporalDataSequence<float>*> m_columnIndex;
    bool m_rewriteRequired = true;
    /// The last failure of a save of the history's file, told as a critical message; empty after a save that worked.
    std::string m_toldFailure;
    DirtyFlag m_changeFlag;
};

} // namespace Merix::Core
