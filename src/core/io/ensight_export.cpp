#include "core/io/ensight_export.h"

#include "core/objects/physical.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"
#include "core/particles/particle_provider.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/timing/frame_mapper.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_replacement.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstring>
#include <functional>
#include <locale>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace Merix::Core {

namespace {

constexpr std::size_t kEnsightExportRecord = 80;
const char* const kEnsightGeometrySuffix = ".point.geo";

/// Digits of the frame part of file names: those of the last frame, at least one.
int ensightFrameDigits(int lastFrame)
{
    return lastFrame <= 0 ? 1 : static_cast<int>(QString::number(lastFrame).size());
}

/// Writes one file of the export in one step and notes its name in `written`.
void writeEnsightFile(const QString& path, const char* openError, const std::function<void(std::ostream&)>& body,
    std::set<QString>& written)
{
    FileReplacement file(path);
    if (!file.open())
        throw FileIOException(
            (QString::fromLatin1(openError).arg(path) + QStringLiteral(" (%1)").arg(file.errorString())).toStdString());
    body(file.stream());
    if (!file.commit())
        throw FileIOException(
            QStringLiteral("Could not write to file %1 (%2)").arg(path, file.errorString()).toStdString());
    written.insert(QFileInfo(path).fileName());
}

} // namespace

// --- Exported quantities --------------------------------------------------------------------------------------

ExportTypes::ExportTypes(
    const std::string& description, EnsightType kind, const std::string& column, const QString& fileSuffix)
    : filePattern(QStringLiteral("%1") + fileSuffix + QStringLiteral("%2"))
    , name(description)
    , type(kind)
    , bufferName(column)
    , suffix(fileSuffix)
{ }

const std::map<std::string, ExportTypes>& EnsightExport::exportMapping()
{
    static const std::map<std::string, ExportTypes> mapping {
        { "Density", ExportTypes("density", EnsightType::Scalar, "Density", QStringLiteral(".point.den")) },
        { "FilmMasses", ExportTypes("film_mass", EnsightType::Scalar, "FilmMasses", QStringLiteral(".point.wet")) },
        { "Velocity", ExportTypes("velocity", EnsightType::Vector, "Velocity", QStringLiteral(".point.vel")) },
        { "heat_flux", ExportTypes("heat_flux", EnsightType::Scalar, "heat_flux", QStringLiteral(".point.flx")) },
        { "heat_transfer_coefficient",
            ExportTypes("heat_transfer_coefficient", EnsightType::Scalar, "heat_transfer_coefficient",
                QStringLiteral(".point.htc")) },
    };
    return mapping;
}

// --- Case file ------------------------------------------------------------------------------------------------

CaseFile::CaseFile(std::ostream* stream, bool perNode)
    : m_stream(stream)
    , m_perNode(perNode)
{ }

void CaseFile::addVariable(const std::string& description, const QString& filePattern, EnsightType type)
{
    if (type == EnsightType::Vector)
        m_vectors.emplace_back(description, filePattern);
    else if (type == EnsightType::Scalar)
        m_scalars.emplace_back(description, filePattern);
}

void CaseFile::writeFile(const QString& geometryPattern, int firstFrame, int lastFrame, const FrameMapper& mapper)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    const char* kind = m_perNode ? "node" : "element";
    text << "FORMAT\n\n";
    text << "type:  ensight gold\n";
    text << "\nGEOMETRY\n\n";
    text << "model: " << geometryPattern.toStdString() << "\n";
    text << "\nVARIABLE\n\n";
    for (const auto& [description, pattern] : m_vectors)
        text << "vector per " << kind << ": " << description << " " << pattern.toStdString() << "\n";
    for (const auto& [description, pattern] : m_scalars)
        text << "scalar per " << kind << ": " << description << " " << pattern.toStdString() << "\n";
    text << "\nTIME\n\n";
    text << "time set: 1\n";
    text << "number of steps: " << (static_cast<long long>(lastFrame) - firstFrame + 1) << "\n";
    text << "filename start number: " << firstFrame << "\n";
    text << "filename increment: 1\n";
    text << "time values:\n";
    std::size_t lineLength = 0;
    for (long long frame = firstFrame; frame <= lastFrame; ++frame) {
        std::ostringstream value;
        value.imbue(std::locale::classic());
        value << " " << mapper.computeFrameTime(static_cast<int>(frame));
        const std::string piece = value.str();
        if (lineLength + piece.size() > 79) {
            text << "\n";
            lineLength = 0;
        }
        text << piece;
        lineLength += piece.size();
    }
    text << "\n";
    const std::string bytes = text.str();
    m_stream->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- Binary records -------------------------------------------------------------------------------------------

BinaryFile::BinaryFile(std::ostream* stream, std::vector<char>* stage)
    : m_stream(stream)
    , m_sharedStage(stage)
{ }

void BinaryFile::writeBytes(const void* data, std::size_t size)
{
    m_stream->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void BinaryFile::writeText(const std::string& text)
{
    char record[kEnsightExportRecord];
    std::memset(record, ' ', sizeof(record));
    std::memcpy(record, text.data(), std::min(text.size(), sizeof(record)));
    writeBytes(record, sizeof(record));
}

void BinaryFile::writeInt(int value)
{
    const std::int32_t v = value;
    writeBytes(&v, sizeof(v));
}

void BinaryFile::writeFloat(float value)
{
    writeBytes(&value, sizeof(value));
}

namespace {

/// Values are gathered through a block of this many items; large arrays go out block by block, in few writes.
constexpr std::size_t kEnsightStageItems = 262144;

/// Ascending distinct indices that end at size − 1 are all items in order: the values can go out as they lie.
bool ensightAllItems(const std::vector<unsigned int>& ids)
{
    return !ids.empty() && ids.back() == ids.size() - 1;
}

} // namespace

template <class Out, class F>
void BinaryFile::writeStaged(std::size_t count, const F& valueAt)
{
    static_assert(sizeof(Out) == 4);
    std::vector<char>& stage = m_sharedStage ? *m_sharedStage : m_stage;
    if (stage.size() < std::min(count, kEnsightStageItems) * sizeof(Out))
        stage.resize(std::min(count, kEnsightStageItems) * sizeof(Out));
    auto* out = reinterpret_cast<Out*>(stage.data());
    for (std::size_t begin = 0; begin < count; begin += kEnsightStageItems) {
        const std::size_t end = std::min(count, begin + kEnsightStageItems);
        for (std::size_t i = begin; i < end; ++i)
            out[i - begin] = valueAt(i);
        writeBytes(out, (end - begin) * sizeof(Out));
    }
}

void BinaryFile::writeValidData(const float* values, const std::vector<unsigned int>& ids)
{
    if (ensightAllItems(ids)) {
        writeBytes(values, ids.size() * sizeof(float));
        return;
    }
    writeStaged<float>(ids.size(), [&](std::size_t i) { return values[ids[i]]; });
}

void BinaryFile::writeValidData(const Math::vec3f* values, const std::vector<unsigned int>& ids)
{
    // One pass over the items splits them into the three component blocks; the stage outlives the file, so that
    // frame after frame reuses its memory.
    const std::size_t count = ids.size();
    std::vector<char>& stage = m_sharedStage ? *m_sharedStage : m_stage;
    if (stage.size() < 3 * count * sizeof(float))
        stage.resize(3 * count * sizeof(float));
    float* x = reinterpret_cast<float*>(stage.data());
    float* y = x + count;
    float* z = y + count;
    if (ensightAllItems(ids)) {
        for (std::size_t i = 0; i < count; ++i) {
            x[i] = values[i][0];
            y[i] = values[i][1];
            z[i] = values[i][2];
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const Math::vec3f& v = values[ids[i]];
            x[i] = v[0];
            y[i] = v[1];
            z[i] = v[2];
        }
    }
    writeBytes(x, 3 * count * sizeof(float));
}

void BinaryFile::writeValidData(const unsigned int* values, const std::vector<unsigned int>& ids)
{
    static_assert(sizeof(unsigned int) == sizeof(std::int32_t));
    if (ensightAllItems(ids)) {
        writeBytes(values, ids.size() * sizeof(unsigned int));
        return;
    }
    writeStaged<std::int32_t>(ids.size(), [&](std::size_t i) { return static_cast<std::int32_t>(values[ids[i]]); });
}

void BinaryFile::writeIntRange(int first, int count)
{
    const auto n = static_cast<std::size_t>(std::max(count, 0));
    writeStaged<std::int32_t>(
        n, [first](std::size_t i) { return static_cast<std::int32_t>(first + static_cast<int>(i)); });
}

void BinaryFile::writeValidConstData(float value, const std::vector<unsigned int>& ids)
{
    writeStaged<float>(ids.size(), [value](std::size_t) { return value; });
}

void GeometryFile::writeFileHeader(const std::string& description, bool elementIdsGiven)
{
    m_file->writeText("C Binary");
    m_file->writeText("solver object name:");
    m_file->writeText(description);
    m_file->writeText("node id off");
    m_file->writeText(elementIdsGiven ? "element id given" : "element id off");
}

void GeometryFile::writePartHeader(int part, const std::string& description)
{
    m_file->writeText("part");
    m_file->writeInt(part);
    m_file->writeText(description);
}

void GeometryFile::writeCoordinatesHeader(int count)
{
    m_file->writeText("coordinates");
    m_file->writeInt(count);
}

int GeometryFile::writeCoordinates(const Math::vec3f* positions, const std::vector<unsigned int>& ids)
{
    writePartHeader(m_part, "particles");
    writeCoordinatesHeader(static_cast<int>(ids.size()));
    m_file->writeValidData(positions, ids);
    return m_part++;
}

void GeometryFile::writeElementHeader(int count, const std::string& elementType)
{
    m_file->writeText(elementType);
    m_file->writeInt(count);
}

void GeometryFile::writePointElements(int count)
{
    m_file->writeIntRange(1, count);
}

void GeometryFile::writePointGeometry(const std::vector<unsigned int>& ids)
{
    writeElementHeader(static_cast<int>(ids.size()), "point");
    writePointElements(static_cast<int>(ids.size()));
}

void GeometryFile::writePointGeometry(const unsigned int* idColumn, const std::vector<unsigned int>& ids)
{
    writeElementHeader(static_cast<int>(ids.size()), "point");
    m_file->writeValidData(idColumn, ids);
    writePointElements(static_cast<int>(ids.size()));
}

void VariableFile::writeFileHeader(const std::string& description)
{
    m_file->writeText(description);
}

void VariableFile::writePartHeader(int part)
{
    m_file->writeText("part");
    m_file->writeInt(part);
}

// --- Exporter -------------------------------------------------------------------------------------------------

EnsightExport::EnsightExport(const QString& name, const Physical* object)
    : m_name(name)
    , m_object(object)
    , m_geometry("geometry", EnsightType::Vector, "Position", QString::fromLatin1(kEnsightGeometrySuffix))
    , m_outputDir(QDir::current())
{ }

EnsightExport::~EnsightExport() = default;

bool EnsightExport::isVariableBufferSupported(const std::string& name)
{
    return exportMapping().count(name) > 0;
}

bool EnsightExport::isBufferSupported(const std::string& name)
{
    return isVariableBufferSupported(name) || name == "Position" || name == "ID";
}

void EnsightExport::addVariable(const std::string& name)
{
    const auto found = exportMapping().find(name);
    if (found != exportMapping().end())
        m_variables.push_back(found->second);
}

void EnsightExport::addVariable(const ExportTypes& type)
{
    m_variables.push_back(type);
}

QString EnsightExport::dataFilePath(const QString& pattern, int frame, int lastFrame) const
{
    const QString framePart = QStringLiteral("%1").arg(frame, ensightFrameDigits(lastFrame), 10, QLatin1Char('0'));
    return m_outputDir.filePath(pattern.arg(m_name, framePart));
}

QFileInfoList EnsightExport::ownFiles(const QString& path) const
{
    // Only the names this export writes: the folder may be "." or a home folder holding the user's own files.
    QStringList suffixes { QRegularExpression::escape(m_geometry.suffix) };
    for (const auto& [key, type] : exportMapping())
        suffixes << QRegularExpression::escape(type.suffix);
    for (const ExportTypes& type : m_variables)
        suffixes << QRegularExpression::escape(type.suffix);
    const QString base = QRegularExpression::escape(m_name);
    const QRegularExpression own(QStringLiteral("^(?:%1\\.case|%1(?:%2)[0-9]+)$").arg(base, suffixes.join('|')));

    QFileInfoList found;
    const QDir dir(path);
    for (const QFileInfo& entry :
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
        if (own.match(entry.fileName()).hasMatch())
            found.push_back(entry);
    return found;
}

bool EnsightExport::clearDir(const QString& path)
{
    bool removedAll = true;
    for (const QFileInfo& entry : ownFiles(path))
        if (!QFile::remove(entry.filePath()))
            removedAll = false;
    return removedAll;
}

void EnsightExport::checkOutputDir() const
{
    if (m_outputDir.exists())
        return;
    // A file in the folder's place exists all the same: "does not exist" would send the user looking for it.
    if (QFileInfo(m_outputDir.path()).exists())
        throw FileIOException(
            QStringLiteral("Output directory is a file, not a directory (%1).").arg(m_outputDir.path()).toStdString());
    throw FileIOException(
        QStringLiteral("Output directory does not exist (%1).").arg(m_outputDir.path()).toStdString());
}

void EnsightExport::cleanOutputDir()
{
    checkOutputDir();
    if (!clearDir(m_outputDir.path()))
        throw ClearOutputDirException(QStringLiteral("Could not remove all files from output directory (%1).")
                                          .arg(m_outputDir.path())
                                          .toStdString());
}

void EnsightExport::writeCaseFile(int firstFrame, int lastFrame, const FrameMapper& mapper)
{
    const QString stars(ensightFrameDigits(lastFrame), QLatin1Char('*'));
    const auto pattern = [&](const ExportTypes& type) { return type.filePattern.arg(m_name, stars); };
    writeEnsightFile(
        m_outputDir.filePath(m_name + QStringLiteral(".case")), "Could not open casefile %1",
        [&](std::ostream& stream) {
            CaseFile file(&stream, m_perNode);
            for (const ExportTypes& type : m_variables)
                file.addVariable(type.name, pattern(type), type.type);
            file.writeFile(pattern(m_geometry), firstFrame, lastFrame, mapper);
        },
        m_written);
}

void EnsightExport::collectValidParticlesIds(const BufferSet& set)
{
    m_validIds.clear();
    if (set.numItems() == 0)
        return;
    set.getTypedBuffer<unsigned int>("ID");
    // Every item is exported.
    m_validIds.resize(set.numItems());
    std::iota(m_validIds.begin(), m_validIds.end(), 0u);
}

int EnsightExport::writeGeometry(int frame, int lastFrame, const BufferSet& set)
{
    const BufferSet::AbstractBuffer* column = set.findBuffer(m_geometry.bufferName);
    if (!column || !column->isEnabled())
        throw BufferNotAvailableException("Buffer for geometry is not available in the BufferSet");
    const Math::vec3f* positions = set.getTypedBuffer<Math::vec3f>(m_geometry.bufferName)->typedData();
    const unsigned int* ids = m_exportIds ? set.getTypedBuffer<unsigned int>("ID")->typedData() : nullptr;
    int part = 1;
    writeEnsightFile(
        dataFilePath(m_geometry.filePattern, frame, lastFrame), "Could not open file %1",
        [&](std::ostream& stream) {
            BinaryFile binary(&stream, &m_stage);
            GeometryFile geometry(&binary);
            geometry.writeFileHeader(m_name.toUtf8().toStdString(), m_exportIds);
            part = geometry.writeCoordinates(positions, m_validIds);
            if (m_exportIds)
                geometry.writePointGeometry(ids, m_validIds);
            else
                geometry.writePointGeometry(m_validIds);
        },
        m_written);
    return part;
}

void EnsightExport::writeVariable(
    int part, const std::string& elementType, const ExportTypes& type, int frame, int lastFrame, const BufferSet& set)
{
    const bool hasItems = set.numItems() > 0;
    // A liquid's density is its rest density; any other object's comes from its own column.
    const SphLiquidSolver* liquid = type.type == EnsightType::Scalar && type.bufferName == "Density"
        ? dynamic_cast<const SphLiquidSolver*>(m_object)
        : nullptr;
    if (hasItems && !liquid) {
        const BufferSet::AbstractBuffer* column = set.findBuffer(type.bufferName);
        if (!column || !column->isEnabled())
            throw BufferNotAvailableException(QStringLiteral("Buffer for %1 is not available in the BufferSet")
                                                  .arg(QString::fromStdString(type.name))
                                                  .toStdString());
    }
    const std::string blockHead = m_perNode ? std::string("coordinates") : elementType;
    const float* scalars = nullptr;
    const Math::vec3f* vectors = nullptr;
    if (hasItems && !liquid) {
        if (type.type == EnsightType::Scalar)
            scalars = set.getTypedBuffer<float>(type.bufferName)->typedData();
        else
            vectors = set.getTypedBuffer<Math::vec3f>(type.bufferName)->typedData();
    }
    writeEnsightFile(
        dataFilePath(type.filePattern, frame, lastFrame), "Could not open file %1",
        [&](std::ostream& stream) {
            BinaryFile binary(&stream, &m_stage);
            VariableFile variable(&binary);
            variable.writeFileHeader(type.name);
            // Every part of the geometry has its block, an empty part too (its block holds no values): a reader
            // finds a block for each part the geometry declares.
            variable.writePartHeader(part);
            binary.writeText(blockHead);
            if (!hasItems)
                return;
            if (liquid)
                binary.writeValidConstData(static_cast<float>(liquid->restDensity()), m_validIds);
            else if (scalars)
                binary.writeValidData(scalars, m_validIds);
            else
                binary.writeValidData(vectors, m_validIds);
        },
        m_written);
}

void EnsightExport::writeDataFilesForBufferSet(int frame, int lastFrame, const BufferSet& set)
{
    collectValidParticlesIds(set);
    const int part = writeGeometry(frame, lastFrame, set);
    for (const ExportTypes& variable : m_variables)
        writeVariable(part, "point", variable, frame, lastFrame, set);
}

void EnsightExport::copyFrame(BufferSet& set) const
{
    const auto* provider = dynamic_cast<const ParticleProvider*>(m_object);
    const std::size_t count = provider->getNumParticles();
    set.resize(count);

    // The columns are matched and made on this thread; the parallel pass only copies into disjoint item ranges.
    struct ColumnPair
    {
        const BufferSet::AbstractBuffer* source;
        BufferSet::AbstractBuffer* target;
    };
    struct ArrayColumns
    {
        const ParticleArray* array;
        std::vector<ColumnPair> columns;
    };
    std::vector<ParticleProvider::ParticleChunk> chunks(provider->getNumParticleChunks());
    std::vector<std::size_t> chunkArray(chunks.size());
    std::vector<ArrayColumns> arrays;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        chunks[c] = provider->getParticleChunk(c);
        const ParticleProvider::ParticleChunk& chunk = chunks[c];
        const auto found = std::find_if(
            arrays.begin(), arrays.end(), [&](const ArrayColumns& entry) { return entry.array == chunk.array; });
        chunkArray[c] = static_cast<std::size_t>(found - arrays.begin());
        const BufferSet* source = chunk.array ? chunk.array->particlesConst() : nullptr;
        if (!source || chunk.end < chunk.begin || chunk.end > source->numItems()
            || chunk.globalBegin + (chunk.end - chunk.begin) > count)
            throw std::out_of_range("A particle chunk lies outside the particles of the exported object.");
        if (found != arrays.end())
            continue;
        ArrayColumns entry { chunk.array, {} };
        for (const auto& column : source->buffers()) {
            if (!column->isEnabled())
                continue;
            if (column->name() != m_geometry.bufferName && (column->flags() & 18u) == 0)
                continue;
            BufferSet::AbstractBuffer* target = set.findBuffer(column->name());
            if (!target) {
                target = set.addBufferByTypeIndex(column->name(), column->typeIndex());
                target->setFlags(column->flags());
            }
            if (target->typeIndex() != column->typeIndex())
                throwCritical<std::invalid_argument>("Buffer has wrong type!");
            if (!target->isEnabled())
                set.setBufferEnabled(target, true);
            entry.columns.push_back({ column.get(), target });
        }
        arrays.push_back(std::move(entry));
    }

    ParallelUtils::OpList<> list(OMP::get_max_threads());
    const ParticleProvider::ParticleChunk* table = chunks.data();
    list.map(chunks.size(), [&, table](std::size_t c) {
        const ParticleProvider::ParticleChunk& chunk = table[c];
        for (const ColumnPair& pair : arrays[chunkArray[c]].columns)
            pair.source->copy(pair.target, chunk.begin, chunk.globalBegin, chunk.end - chunk.begin);
    });
    list.execute();
}

bool EnsightExport::writeFilesAllFrames(
    SceneHandler* handler, int firstFrame, int lastFrame, QString outputDir, ProgressInterface* progress)
{
    m_lastError.clear();
    setOutputDir(outputDir);
    try {
        // Refused (live views of the scene's columns, frames the scene does not have) before the folder is touched.
        SceneHandler::PostProcessor pass(handler, false);
        // The frames the scene has, as every walk over frames takes them; a liquid's particles are its stored frames
        // (a scene that never ran has none), a solid's samples exist on the scene's timeline.
        std::tie(firstFrame, lastFrame) = dynamic_cast<const ParticleSolver*>(m_object)
            ? handler->storedViewFrames(firstFrame, lastFrame)
            : handler->walkableViewFrames(firstFrame, lastFrame);
        // An earlier export's files stay until this one is whole: the data files first, the case file that names
        // them last, then the earlier files that no new one replaced go. An export that fails leaves the earlier
        // case file and those of its files it did not write over.
        checkOutputDir();
        const QFileInfoList earlier = ownFiles(m_outputDir.path());
        m_written.clear();
        if (!dynamic_cast<const ParticleProvider*>(m_object))
            throw std::runtime_error("Object to export does not implement the ParticleProvider interface!");
        const Scene* scene = m_object->scene();
        if (!scene)
            throw std::runtime_error("Object to export is not part of a scene!");

        BufferSet set;
        set.addUniqueBuffer<Math::vec3f>(m_geometry.bufferName, false, nullptr, Math::vec3f());
        set.addUniqueBuffer<unsigned int>("ID", false, nullptr, 0u);
        std::size_t exported = 0;
        bool aborted = false;
        for (int frame = firstFrame; frame <= lastFrame; ++frame) {
            pass.loadFrame(frame);
            copyFrame(set);
            exported += set.numItems();
            writeDataFilesForBufferSet(frame, lastFrame, set);
            if (progress) {
                if (progress->getAbortRequested()) {
                    // Nothing of an aborted export stays behind.
                    cleanOutputDir();
                    aborted = true;
                    break;
                }
                progress->setProgress(frame);
            }
            if (frame == lastFrame)
                break;
        }
        pass.finish();
        // Files without a single particle are no data set readers open: the caller must learn that nothing came out.
        if (!aborted && firstFrame <= lastFrame && exported == 0)
            throw std::runtime_error(QStringLiteral("%1 has no particles in frames %2 to %3: the export holds no data.")
                                         .arg(m_name)
                                         .arg(firstFrame)
                                         .arg(lastFrame)
                                         .toStdString());
        if (!aborted) {
            writeCaseFile(firstFrame, lastFrame, scene->sceneState().m_simulationFrameMapper);
            bool removedAll = true;
            for (const QFileInfo& entry : earlier)
                if (m_written.count(entry.fileName()) == 0 && !QFile::remove(entry.filePath()))
                    removedAll = false;
            if (!removedAll)
                qWarning().noquote()
                    << QStringLiteral("Could not remove all files from output directory (%1).").arg(m_outputDir.path());
        }
    } catch (const std::exception& error) {
        m_lastError = error.what();
        logCritical(m_lastError);
        return false;
    }
    return true;
}

} // namespace Merix::Core
