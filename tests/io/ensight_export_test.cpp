// EnSight Gold export of particle frames: the case file, the bytes of geometry and variable files, which files the
// export deletes from its folder, and a data set read back by the EnSight import.

#include "common/message_capture.h"
#include "core/fields/ensight_import.h"
#include "core/io/ensight_export.h"
#include "core/timing/frame_mapper.h"
#include "core/utility/exceptions.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core::EnsightExportTests {

using Math::vec3f;
using Merix::Test::MessageCapture;

class EnsightExportFiles : public ::testing::Test
{
protected:
    EnsightExportFiles()
    {
        mapper.setEntries({ { 0.0, 0.0, 25.0 } });
        exporter.setOutputDir(dir.path());
    }
    QByteArray readAll(const QString& name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList caseLines() const { return QString::fromLatin1(readAll("Fluid.case")).split('\n'); }
    /// Three particles with positions, velocities and ids of their own per frame.
    void fill(BufferSet& set, int frame) const
    {
        set.resize(3);
        auto* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
        auto* velocities = set.getTypedBuffer<vec3f>("Velocity")->typedData();
        auto* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        for (unsigned int i = 0; i < 3; ++i) {
            positions[i] = vec3f(float(i), float(frame), 0.5f);
            velocities[i] = vec3f(1.0f, float(i) * 2.0f, -float(frame));
            ids[i] = 10 + i;
        }
    }
    static BufferSet particles()
    {
        BufferSet set;
        set.addUniqueBuffer<vec3f>("Position", false);
        set.addUniqueBuffer<unsigned int>("ID", false);
        set.addUniqueBuffer<vec3f>("Velocity", false);
        return set;
    }
    static std::string record(const QByteArray& bytes, int offset)
    {
        return QByteArray(bytes.constData() + offset, 80).trimmed().toStdString();
    }
    static std::int32_t intAt(const QByteArray& bytes, int offset)
    {
        std::int32_t value = 0;
        std::memcpy(&value, bytes.constData() + offset, 4);
        return value;
    }
    static float floatAt(const QByteArray& bytes, int offset)
    {
        float value = 0;
        std::memcpy(&value, bytes.constData() + offset, 4);
        return value;
    }

    QTemporaryDir dir;
    FrameMapper mapper;
    EnsightExport exporter { QStringLiteral("Fluid"), nullptr };
};

TEST_F(EnsightExportFiles, TheCaseFileNamesThePatternsTheStepsAndTheTimes)
{
    exporter.addVariable("Velocity");
    exporter.writeCaseFile(98, 102, mapper);
    const QStringList expected { "FORMAT", "", "type:  ensight gold", "", "GEOMETRY", "", "model: Fluid.point.geo***",
        "", "VARIABLE", "", "vector per node: velocity Fluid.point.vel***", "", "TIME", "", "time set: 1",
        "number of steps: 5", "filename start number: 98", "filename increment: 1",
        "time values:", " 3.92 3.96 4 4.04 4.08", "" };
    EXPECT_EQ(caseLines(), expected);
    EXPECT_EQ(exporter.dataFilePath(QStringLiteral("%1.point.geo%2"), 98, 102), dir.filePath("Fluid.point.geo098"));
}

TEST_F(EnsightExportFiles, FrameDigitsFollowTheLastFrame)
{
    const struct
    {
        int first, last, frame;
        const char* model;
        const char* file;
    } cases[] = {
        { 0, 9, 7, "model: Fluid.point.geo*", "Fluid.point.geo7" },
        { 0, 0, 0, "model: Fluid.point.geo*", "Fluid.point.geo0" },
        { 5, 1000, 5, "model: Fluid.point.geo****", "Fluid.point.geo0005" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        exporter.writeCaseFile(c.first, c.last, mapper);
        EXPECT_EQ(caseLines().at(6), QString::fromLatin1(c.model));
        EXPECT_EQ(exporter.dataFilePath(QStringLiteral("%1.point.geo%2"), c.frame, c.last), dir.filePath(c.file));
    }
}

TEST_F(EnsightExportFiles, VectorsAreDeclaredBeforeScalarsPerNodeOrPerElement)
{
    exporter.addVariable("Density");
    exporter.addVariable("Pressure");
    exporter.addVariable("Velocity");
    exporter.addVariable("heat_flux");
    exporter.m_perNode = false;
    exporter.writeCaseFile(0, 12, mapper);
    const QStringList lines = caseLines();
    EXPECT_EQ(lines.mid(10, 3),
        (QStringList { "vector per element: velocity Fluid.point.vel**",
            "scalar per element: density Fluid.point.den**", "scalar per element: heat_flux Fluid.point.flx**" }));
    EXPECT_TRUE(EnsightExport::isBufferSupported("Position"));
    EXPECT_TRUE(EnsightExport::isBufferSupported("ID"));
    EXPECT_FALSE(EnsightExport::isVariableBufferSupported("Position"));
    EXPECT_FALSE(EnsightExport::isBufferSupported("Pressure"));
}

TEST_F(EnsightExportFiles, TimeLinesStayWithin79CharactersAndAnEmptyRangeHasNoTimes)
{
    mapper.setEntries({ { 0.0, 0.0, 3.0 } });
    exporter.writeCaseFile(0, 300, mapper);
    const QStringList lines = caseLines();
    const int first = lines.indexOf("time values:") + 1;
    int values = 0;
    for (int i = first; i < lines.size() - 1; ++i) {
        EXPECT_LE(lines[i].size(), 79);
        EXPECT_TRUE(lines[i].startsWith(' '));
        values += lines[i].split(' ', Qt::SkipEmptyParts).size();
    }
    EXPECT_EQ(values, 301);
    EXPECT_EQ(lines[first + 0].split(' ', Qt::SkipEmptyParts).at(1), QStringLiteral("0.333333"));

    exporter.writeCaseFile(5, 3, mapper);
    const QStringList empty = caseLines();
    EXPECT_TRUE(empty.contains("number of steps: -1"));
    EXPECT_EQ(empty.at(empty.indexOf("time values:") + 1), QString());
}

TEST_F(EnsightExportFiles, GeometryAndVariableFilesHoldTheRecordsOfOnePointPart)
{
    BufferSet set = particles();
    fill(set, 2);
    exporter.addVariable("Velocity");
    exporter.writeDataFilesForBufferSet(2, 9, set);
    const QByteArray geo = readAll("Fluid.point.geo2");
    ASSERT_EQ(geo.size(), 732 + 16 * 3);
    const char* texts[] = { "C Binary", "solver object name:", "Fluid", "node id off", "element id off", "part" };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(record(geo, 80 * i), texts[i]);
    EXPECT_EQ(intAt(geo, 480), 1);
    EXPECT_EQ(record(geo, 484), "particles");
    EXPECT_EQ(record(geo, 564), "coordinates");
    EXPECT_EQ(intAt(geo, 644), 3);
    // x block, y block, z block.
    EXPECT_EQ(floatAt(geo, 648 + 4 * 2), 2.0f);
    EXPECT_EQ(floatAt(geo, 648 + 12 + 4 * 1), 2.0f);
    EXPECT_EQ(floatAt(geo, 648 + 24), 0.5f);
    EXPECT_EQ(record(geo, 684), "point");
    EXPECT_EQ(intAt(geo, 764), 3);
    EXPECT_EQ(intAt(geo, 768), 1);
    EXPECT_EQ(intAt(geo, 776), 3);

    const QByteArray vel = readAll("Fluid.point.vel2");
    ASSERT_EQ(vel.size(), 80 + 84 + 80 + 36);
    EXPECT_EQ(record(vel, 0), "velocity");
    EXPECT_EQ(record(vel, 80), "part");
    EXPECT_EQ(intAt(vel, 160), 1);
    EXPECT_EQ(record(vel, 164), "coordinates");
    EXPECT_EQ(floatAt(vel, 244 + 12 + 8), 4.0f);
    EXPECT_EQ(floatAt(vel, 244 + 24), -2.0f);

    // With ids the point block holds them before the connectivity; per element the block says "point".
    exporter.m_exportIds = true;
    exporter.m_perNode = false;
    exporter.writeDataFilesForBufferSet(3, 9, set);
    const QByteArray withIds = readAll("Fluid.point.geo3");
    ASSERT_EQ(withIds.size(), 732 + 20 * 3);
    EXPECT_EQ(record(withIds, 320), "element id given");
    EXPECT_EQ(intAt(withIds, 768), 10);
    EXPECT_EQ(intAt(withIds, 776), 12);
    EXPECT_EQ(intAt(withIds, 780), 1);
    EXPECT_EQ(record(readAll("Fluid.point.vel3"), 164), "point");
}

TEST_F(EnsightExportFiles, FramesWithoutParticlesKeepTheFormWithNoValues)
{
    BufferSet set = particles();
    exporter.addVariable("Velocity");
    exporter.addVariable("Density");
    exporter.writeDataFilesForBufferSet(0, 0, set);
    const QByteArray geo = readAll("Fluid.point.geo0");
    ASSERT_EQ(geo.size(), 732);
    EXPECT_EQ(intAt(geo, 644), 0);
    EXPECT_EQ(intAt(geo, 728), 0);
    // Each variable file still holds the part the geometry declares, with its block and no values: a reader
    // finds the header it looks for.
    for (const auto& [file, description] :
        { std::pair { "Fluid.point.vel0", "velocity" }, { "Fluid.point.den0", "density" } }) {
        SCOPED_TRACE(file);
        const QByteArray bytes = readAll(file);
        ASSERT_EQ(bytes.size(), 80 + 80 + 4 + 80);
        EXPECT_EQ(record(bytes, 0), description);
        EXPECT_EQ(record(bytes, 80), "part");
        EXPECT_EQ(intAt(bytes, 160), 1);
        EXPECT_EQ(record(bytes, 164), "coordinates");
    }
    // The density of an object that is no liquid is its own column: without one the frame ends with its name
    // instead of a file without values.
    fill(set, 1);
    try {
        exporter.writeDataFilesForBufferSet(1, 1, set);
        ADD_FAILURE() << "no exception";
    } catch (const BufferNotAvailableException& error) {
        EXPECT_STREQ(error.what(), "Buffer for density is not available in the BufferSet");
    }
}

TEST_F(EnsightExportFiles, MissingColumnsEndTheFrameWithTheirName)
{
    BufferSet set = particles();
    fill(set, 0);
    exporter.addVariable("FilmMasses");
    try {
        exporter.writeDataFilesForBufferSet(0, 0, set);
        ADD_FAILURE() << "no exception";
    } catch (const BufferNotAvailableException& error) {
        EXPECT_STREQ(error.what(), "Buffer for film_mass is not available in the BufferSet");
    }
    BufferSet bare;
    try {
        exporter.writeGeometry(0, 0, bare);
        ADD_FAILURE() << "no exception";
    } catch (const BufferNotAvailableException& error) {
        EXPECT_STREQ(error.what(), "Buffer for geometry is not available in the BufferSet");
    }
}

TEST_F(EnsightExportFiles, CleaningDeletesOnlyTheExportsOwnFiles)
{
    const QStringList own { "Fluid.case", "Fluid.point.geo003", "Fluid.point.vel12", "Fluid.point.den1",
        "Fluid.point.wet0", "Fluid.point.flx7", "Fluid.point.htc99" };
    const QStringList others { "notes.txt", "Fluid.point.geo", "Fluid.case.bak", "Other.case", "Fluid.point.geo5x",
        "Other.point.geo001", ".hidden" };
    for (const QString& name : own + others) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkpath("Fluid.point.geo001/inner"));
    EXPECT_TRUE(exporter.clearDir(dir.path()));
    for (const QString& name : own)
        EXPECT_FALSE(QFile::exists(dir.filePath(name))) << name.toStdString();
    for (const QString& name : others)
        EXPECT_TRUE(QFile::exists(dir.filePath(name))) << name.toStdString();
    EXPECT_TRUE(QDir(dir.filePath("Fluid.point.geo001/inner")).exists());

    // A missing folder and a file in the folder's place are told apart; the file stays as it was.
    {
        QFile plain(dir.filePath("plain"));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        ASSERT_EQ(plain.write("kept"), 4);
    }
    const struct
    {
        const char* name;
        const char* message;
    } refused[] = {
        { "missing", "Output directory does not exist (%1)." },
        { "plain", "Output directory is a file, not a directory (%1)." },
    };
    for (const auto& place : refused) {
        SCOPED_TRACE(place.name);
        exporter.setOutputDir(dir.filePath(place.name));
        try {
            exporter.cleanOutputDir();
            ADD_FAILURE() << "no exception";
        } catch (const FileIOException& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), QString::fromUtf8(place.message).arg(dir.filePath(place.name)));
        }
    }
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    EXPECT_EQ(plain.readAll(), QByteArray("kept"));
}

TEST_F(EnsightExportFiles, AnExportWithoutSceneFailsWithACriticalMessageBeforeItTouchesTheFolder)
{
    // The walk over the frames is refused before the folder is cleaned: an earlier export's files stay.
    QFile earlier(dir.filePath("Fluid.case"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
    earlier.close();
    for (const QString& folder : { dir.filePath("missing"), dir.path() }) {
        SCOPED_TRACE(folder.toStdString());
        MessageCapture capture;
        EXPECT_FALSE(exporter.writeFilesAllFrames(nullptr, 0, 1, folder, nullptr));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Given scene handler is null!")));
        EXPECT_EQ(exporter.lastError(), "Given scene handler is null!");
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("Fluid.case")));
}

TEST_F(EnsightExportFiles, AnExportedDataSetReadsBackThroughTheImport)
{
    for (const bool perNode : { true, false }) {
        SCOPED_TRACE(perNode);
        EnsightExport exporter(QStringLiteral("Fluid"), nullptr);
        exporter.setOutputDir(dir.path());
        exporter.m_perNode = perNode;
        exporter.m_exportIds = !perNode;
        exporter.addVariable("Velocity");
        exporter.writeCaseFile(0, 1, mapper);
        BufferSet set = particles();
        for (int frame = 0; frame <= 1; ++frame) {
            fill(set, frame);
            exporter.writeDataFilesForBufferSet(frame, 1, set);
        }

        EnsightImport import(dir.filePath("Fluid.case"));
        ASSERT_TRUE(import.caseFileInfo().valid);
        ASSERT_TRUE(import.readGeometryFiles(0.05));
        ASSERT_TRUE(import.readVariableFiles(0.05, { { "Fluid.point.vel*", "Velocity" } }));
        ASSERT_EQ(import.parts().size(), 1u);
        const EnsightPart& part = import.parts()[0];
        EXPECT_EQ(part.description, QStringLiteral("particles"));
        ASSERT_EQ(part.buffers.numItems(), 3u);
        BufferSet expected = particles();
        fill(expected, 1);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(part.buffers.getTypedBuffer<vec3f>("Position")->typedData()[i],
                expected.getTypedBuffer<vec3f>("Position")->typedData()[i]);
            EXPECT_EQ(part.buffers.getTypedBuffer<vec3f>("Velocity")->typedData()[i],
                expected.getTypedBuffer<vec3f>("Velocity")->typedData()[i]);
        }
    }
}

} // namespace Merix::Core::EnsightExportTests
