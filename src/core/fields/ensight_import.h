#pragma once

#include "core/fields/ensight_binary_reader.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QTextStream;

namespace Merix::Core {

/// What an EnSight Gold case file describes: geometry and variable file patterns and their time sets.
struct CaseFileInfo
{
    struct GeometrySet
    {
        QString fileName;
        int timeSet = -1;
        int fileSet = -1;
        int wildcardCount = 0;
    };
    struct VariableSet
    {
        bool perNode = true;
        bool scalar = true;
        QString description;
        QString fileName;
        int timeSet = -1;
        int fileSet = -1;
        int wildcardCount = 0;
    };
    struct TimeSet
    {
        ~TimeSet();
        int number = 0;
        std::vector<int> fileNumbers;
        std::vector<double> timeValues;
    };

    ~CaseFileInfo();

    bool valid = false;
    std::vector<GeometrySet> geometrySets;
    std::vector<VariableSet> variableSets;
    std::map<int, TimeSet> timeSets;
    int maximumTimeSteps = INT_MAX;
};

/// Lines of a text stream, longer ones in pieces of at most `maxLineLength` characters; empty lines skipped.
class AsciiFileIn
{
public:
    AsciiFileIn(QTextStream* stream, int maxLineLength);

    /// The next non-empty line, or an empty text at the end (then atEnd()).
    QString readLine();
    bool atEnd() const { return m_atEnd; }
    /// Bytes of the device under the stream; -1 without one.
    qint64 inputSize() const;

private:
    QTextStream* m_stream;
    int m_maxLineLength;
    QString m_line;
    QString m_pending;
    bool m_atEnd = false;
};

/// The case-file parser; lives while the importer reads its case file.
class CaseFileIn
{
public:
    enum CaseFileSection {
        NoSection = 0,
        UnknownSection = 1,
        FormatSection = 2,
        GeometrySection = 3,
        VariableSection = 4,
        TimeSection = 5,
    };
    using Entry = QPair<QString, QStringList>;
    using Entries = QList<Entry>;

    CaseFileIn(AsciiFileIn* input, CaseFileInfo* info);

    /// Parses the whole file; every error is logged as a critical message. Returns the final `valid`.
    bool parse();

    static bool valueToInt(int& out, const QString& text, bool throwOnError);
    static bool valueToFloat(float& out, const QString& text, bool throwOnError);
    static void valuesToInt(std::vector<int>& out, const QStringList& texts);
    static void valuesToDouble(std::vector<double>& out, const QStringList& texts);

private:
    QString readLine();
    Entries readSection();
    void readSections();
    void parseFormatSection(const Entries& entries);
    void parseGeometrySection(const Entries& entries);
    void parseVariableSection(const Entries& entries);
    void parseTimeSection(const Entries& entries);

    AsciiFileIn* m_input;
    CaseFileInfo* m_info;
    CaseFileSection m_currentSection = NoSection;
    CaseFileSection m_lineSection = NoSection;
    QString m_line;
};

/// Imports an EnSight Gold data set: the case file on construction, then the geometry and variables of one time
/// step into parts, element centroids, and the conversion of velocities into the tensor-field sample file.
class EnsightImport
{
public:
    /// Parses the case file; a path that cannot be opened or is no regular file is logged ("Could not open for
    /// import: <path>") and leaves the description invalid. Never throws for a bad file.
    explicit EnsightImport(const QString& casePath);
    ~EnsightImport();
    EnsightImport(const EnsightImport&) = delete;
    EnsightImport& operator=(const EnsightImport&) = delete;

    const CaseFileInfo& caseFileInfo() const { return m_caseFileInfo; }
    const QString& caseDirectory() const { return m_caseDirectory; }
    std::vector<EnsightPart>& parts() { return m_parts; }
    const std::vector<EnsightPart>& parts() const { return m_parts; }

    /// `directory` + "/" + `fileName`, the run of "*" replaced by `fileNumber` padded with zeros to its length.
    static QString fullFilePath(const QString& directory, const QString& fileName, int fileNumber);
    /// (file number, time set) of the latest time value at or before `time` over all time sets; (-1, -1) when none.
    std::pair<int, int> timesetAndFrame(double time) const;

    /// Reads the geometry files of the time step of `time` into the parts. False after a critical message when a
    /// file is malformed; FileIOException when one cannot be opened.
    bool readGeometryFiles(double time);
    /// Reads the variables whose case-file names are keys of `variableFiles` into the buffers named by the values.
    bool readVariableFiles(double time, const QMap<QString, QString>& variableFiles);
    /// With `addCentroidItems`, appends one item per element at its centroid to every part; then computes the
    /// centroid values of the named buffers.
    void processAdditionalNodeIndices(const std::vector<std::string>& bufferNames, bool addCentroidItems);
    /// Merges samples at equal positions per part and writes positions and "Velocity" as a tensor-field sample file.
    /// False when the file cannot be written (the file at the path is then left as it was).
    bool writeTensorFile(const QString& path);

private:
    QString m_caseDirectory;
    CaseFileInfo m_caseFileInfo;
    std::vector<EnsightPart> m_parts;
};

/// values[centroid of element j] = (its stored value + the sum of its node values) / its node count, per group.
template <class T>
void computeVariableValueForCentroid(EnsightPart& part, T* values);

} // namespace Merix::Core
