#pragma once

#include "core/buffers/buffer_set.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class FrameMapper;
class Physical;
class ProgressInterface;
class SceneHandler;

enum class EnsightType : int { Vector = 0, Scalar = 1 };

/// One exported quantity: its EnSight description, kind, particle column and file pattern ("%1" suffix "%2").
struct ExportTypes
{
    ExportTypes() = default;
    ExportTypes(const std::string& description, EnsightType kind, const std::string& column, const QString& fileSuffix);

    QString filePattern;
    std::string name;
    EnsightType type = EnsightType::Scalar;
    std::string bufferName;
    QString suffix;
};

/// The case file of an export: variable declarations, geometry pattern and time set 1.
class CaseFile
{
public:
    CaseFile(std::ostream* stream, bool perNode);

    void addVariable(const std::string& description, const QString& filePattern, EnsightType type);
    void writeFile(const QString& geometryPattern, int firstFrame, int lastFrame, const FrameMapper& mapper);

private:
    std::ostream* m_stream;
    bool m_perNode;
    std::vector<std::pair<std::string, QString>> m_vectors;
    std::vector<std::pair<std::string, QString>> m_scalars;
};

/// "C Binary" records: 80-byte blank-padded texts, 4-byte ints and floats in the machine's byte order.
class BinaryFile
{
public:
    /// `stage` (may be null) is a gathering block that outlives the file, so that frame after frame reuses it.
    explicit BinaryFile(std::ostream* stream, std::vector<char>* stage = nullptr);

    void writeText(const std::string& text);
    void writeInt(int value);
    void writeFloat(float value);
    /// The listed items' values; vectors as all x, then all y, then all z.
    void writeValidData(const float* values, const std::vector<unsigned int>& ids);
    void writeValidData(const Math::vec3f* values, const std::vector<unsigned int>& ids);
    void writeValidData(const unsigned int* values, const std::vector<unsigned int>& ids);
    void writeValidConstData(float value, const std::vector<unsigned int>& ids);
    /// The ints first, first + 1, … (count of them).
    void writeIntRange(int first, int count);

private:
    void writeBytes(const void* data, std::size_t size);
    /// Writes valueAt(0) … valueAt(count − 1) as 4-byte values through the stage block.
    template <class Out, class F>
    void writeStaged(std::size_t count, const F& valueAt);

    std::ostream* m_stream;
    std::vector<char>* m_sharedStage;
    std::vector<char> m_stage;
};

class GeometryFile
{
public:
    explicit GeometryFile(BinaryFile* file)
        : m_file(file)
    { }

    void writeFileHeader(const std::string& description, bool elementIdsGiven);
    void writePartHeader(int part, const std::string& description);
    void writeCoordinatesHeader(int count);
    /// Part header "particles", the coordinates of the listed items; returns the part number used.
    int writeCoordinates(const Math::vec3f* positions, const std::vector<unsigned int>& ids);
    void writeElementHeader(int count, const std::string& elementType);
    void writePointElements(int count);
    void writePointGeometry(const std::vector<unsigned int>& ids);
    void writePointGeometry(const unsigned int* idColumn, const std::vector<unsigned int>& ids);

private:
    BinaryFile* m_file;
    int m_part = 1;
};

class VariableFile
{
public:
    explicit VariableFile(BinaryFile* file)
        : m_file(file)
    { }

    void writeFileHeader(const std::string& description);
    void writePartHeader(int part);

private:
    BinaryFile* m_file;
};

/// Writes the particles of one object over a range of frames as an EnSight Gold data set ("C Binary"): one case
/// file, a geometry file and a file per variable and frame, all named after the object, in one folder. Only the
/// export's own files are ever deleted from that folder.
class EnsightExport
{
public:
    EnsightExport(const QString& name, const Physical* object);
    ~EnsightExport();

    static bool isVariableBufferSupported(const std::string& name);
    /// A supported variable, "Position" or "ID".
    static bool isBufferSupported(const std::string& name);
    /// The supported variables by buffer name.
    static const std::map<std::string, ExportTypes>& exportMapping();

    void addVariable(const std::string& name);
    void addVariable(const ExportTypes& type);

    /// The whole export; false after a critical message when it failed. An abort request through `progress`
    /// removes the export's files again and counts as success.
    bool writeFilesAllFrames(
        SceneHandler* handler, int firstFrame, int lastFrame, QString outputDir, ProgressInterface* progress);

    /// Deletes the files of this export from the output folder (ClearOutputDirException when some stay); a missing
    /// folder or a file in its place is refused (FileIOException).
    void cleanOutputDir();
    /// Deletes, directly in `path`, the files this export writes there: the case file and the geometry and variable
    /// files of any frame. Other files and every folder stay. False when one of them could not be deleted.
    bool clearDir(const QString& path);
    /// The files directly in `path` that clearDir deletes.
    QFileInfoList ownFiles(const QString& path) const;

    void writeCaseFile(int firstFrame, int lastFrame, const FrameMapper& mapper);
    void collectValidParticlesIds(const BufferSet& set);
    int writeGeometry(int frame, int lastFrame, const BufferSet& set);
    void writeVariable(int part, const std::string& elementType, const ExportTypes& type, int frame, int lastFrame,
        const BufferSet& set);
    void writeDataFilesForBufferSet(int frame, int lastFrame, const BufferSet& set);

    /// The file of `pattern` for `frame` in the output folder.
    QString dataFilePath(const QString& pattern, int frame, int lastFrame) const;
    /// The text of the last error that ended writeFilesAllFrames, empty after a success.
    const std::string& lastError() const { return m_lastError; }
    void setOutputDir(const QString& path) { m_outputDir = QDir(path); }
    const std::vector<unsigned int>& validIds() const { return m_validIds; }

    bool m_exportIds = false;
    bool m_perNode = true;

private:
    /// Copies the provider's exported columns of the current frame into `set`, chunk by chunk in parallel.
    void copyFrame(BufferSet& set) const;
    /// FileIOException unless the output folder is a folder.
    void checkOutputDir() const;

    QString m_name;
    const Physical* m_object;
    ExportTypes m_geometry;
    std::vector<ExportTypes> m_variables;
    std::vector<unsigned int> m_validIds;
    QDir m_outputDir;
    std::string m_lastError;
    std::vector<char> m_stage;
    /// The names of the files written since the export began.
    std::set<QString> m_written;
};

} // namespace Merix::Core
