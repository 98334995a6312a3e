#pragma once

#include "core/objects/spatial.h"
#include "core/units/categorized_unit.h"
#include "core/units/unit.h"
#include "core/utility/file_path.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

class QTextStream;

namespace Merix::Core {

namespace Storage {
class VariableStorageItem;
}

/// A placed object whose motion comes from the transformation records (TMAT) of a VDA-FS file: each record's
/// matrix becomes a position and Euler angles, laid down as keyframes of the object's own position and
/// orientation, one record per sample time. Only the header, one set and the TMAT records in it are read.
///
/// The numeric settings rebuild the keys from the records already read; the file path and the transpose
/// choice read the file again.
class VDAFSResource : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::FilePath filePath READ filePath WRITE setFilePath)
    Q_PROPERTY(double importTimestep READ importTimestep WRITE setImportTimestep)
    Q_PROPERTY(double timeOffset READ timeOffset WRITE setTimeOffset)
    Q_PROPERTY(Merix::Core::Units::Unit units READ units WRITE setUnitsValue)
    Q_PROPERTY(int numRepeatedKeyframes READ numRepeatedKeyframes WRITE setNumRepeatedKeyframes)
    Q_PROPERTY(bool transposeMatrices READ transposeMatrices WRITE setTransposeMatrices)

public:
    using LengthUnit = Units::CategorizedUnit<units::category::length_unit>;

    /// One TMAT record: the position in the file's unit and the Euler angles φ, θ, ψ in degrees.
    struct Record
    {
        float position[3] = { 0.0f, 0.0f, 0.0f };
        float angles[3] = { 0.0f, 0.0f, 0.0f };
    };

    explicit VDAFSResource(PluginFactory* factory = nullptr);
    ~VDAFSResource() override;

    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    /// The placed object's set-up, then the keys are rebuilt from the stored file.
    bool initInstance(Constants::InitMode mode) override;

    /// Empties the records and, in a scene, reads `path` and lays down its keys when the parse succeeds.
    void loadKeyframesFromVDAFSFile(const QString& path);
    /// Reads the TMAT records of the file's single set into `records` (appending). False, with a message,
    /// for a file that cannot be opened, a wrong header, a file closing before any set closed, and silently
    /// for a file without the header's end line. Throws std::invalid_argument for a null `records`.
    bool parse(const QString& path, std::vector<Record>* records);
    /// Reads one record from the next four lines of `stream` (three matrix lines, then the position) and
    /// appends it; a record cut short by the end of the stream is dropped.
    /// parse's reading of the open file, from its header line on.
    bool parseStream(QTextStream& stream, const QString& path, std::vector<Record>* records);
    void parseTmat(QTextStream& stream, std::vector<Record>& records) const;
    /// The most keyframes the repetitions lay down per pose sequence.
    static constexpr std::int64_t kMaxRepeatedKeyframes = 10000000;

    /// Lays the records down `numRepeatedKeyframes` times from `timeOffset` on, `importTimestep` apart (as many of
    /// them as kMaxRepeatedKeyframes allows, with a warning when that is fewer).
    void createKeyframes();
    /// Removes the six driven key sequences with all their keys, also keys set by hand.
    void clearKeyframes();

    /// The position and angles (degrees) of one matrix given by its three lines; a matrix whose a[2][0] has a
    /// magnitude of 1 or more is read as a quarter turn about the middle axis, so the angles stay finite.
    static Record recordFromMatrix(const float (&matrix)[3][3], const float (&position)[3]);

    const std::vector<Record>& records() const { return m_records; }
    const QString& headerName() const { return m_headerName; }

public Q_SLOTS:
    FilePath filePath() const;
    /// Resolves `path` against the scene's data directory; a missing file is reported and changes nothing.
    void setFilePath(const FilePath& path);
    double importTimestep() const { return m_importTimestep; }
    void setImportTimestep(double step);
    double timeOffset() const { return m_timeOffset; }
    void setTimeOffset(double offset);
    const Units::Unit& units() const { return m_units; }
    void setUnits(const LengthUnit& unit);
    int numRepeatedKeyframes() const { return m_numRepeatedKeyframes; }
    /// Values below 1 are ignored; a count that would lay down more than kMaxRepeatedKeyframes keyframes per pose
    /// sequence with the records read is refused with a warning.
    void setNumRepeatedKeyframes(int count);
    bool transposeMatrices() const { return m_transposeMatrices; }
    void setTransposeMatrices(bool transpose);

private:
    void setUnitsValue(const Units::Unit& unit) { setUnits(LengthUnit(unit)); }
    /// The stored file resolved against the scene's data directory; empty when no file is set.
    QString storedAbsolutePath() const;
    QString resolvePath(const FilePath& path) const;
    void rebuildKeyframes();
    void notifyScene();

    Storage::VariableStorageItem* m_file = nullptr;
    Units::Unit m_units;
    bool m_transposeMatrices = false;
    double m_importTimestep = 0.02;
    double m_timeOffset = 0.0;
    int m_numRepeatedKeyframes = 1;
    std::vector<Record> m_records;
    QString m_headerName;
    QString m_currentSetName;
    int m_closedSets = 0;
};

} // namespace Merix::Core
