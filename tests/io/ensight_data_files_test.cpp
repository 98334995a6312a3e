// EnSight Gold geometry and variable files read into parts, element centroids, the tensor-field sample file made
// from them, and damaged files of every kind.

#include "common/cutting_channel.h"
#include "common/message_capture.h"
#include "core/fields/ensight_import.h"
#include "core/fields/tensor_sample_file.h"
#include "core/utility/exceptions.h"
#include "io/ensight_test_bytes.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core::EnsightDataFileTests {

using Math::vec3f;
using Merix::Test::EnsightBytes;
using Merix::Test::MessageCapture;

/// Four nodes of a unit square in z = 0: (0,0,0), (1,0,0), (1,1,0), (0,1,0).
EnsightBytes squareNodes(EnsightBytes bytes)
{
    return bytes.text("coordinates").ints({ 4 }).floats({ 0, 1, 1, 0 }).floats({ 0, 0, 1, 1 }).floats({ 0, 0, 0, 0 });
}

/// The triangles (1,2,3) and (2,3,4) of the square's nodes, sharing nodes 2 and 3.
EnsightBytes twoTriangles()
{
    EnsightBytes bytes;
    bytes.geometryHeader().text("part").ints({ 1 }).text("square");
    return squareNodes(bytes).text("tria3").ints({ 2 }).ints({ 1, 2, 3, 2, 3, 4 });
}

class EnsightDataFiles : public ::testing::Test
{
protected:
    /// A case file with the geometry "g.geo" and variables given as extra VARIABLE lines.
    std::unique_ptr<EnsightImport> importer(const EnsightBytes& geometry, const QByteArray& variables = {},
        const std::vector<std::pair<QString, EnsightBytes>>& files = {})
    {
        EXPECT_TRUE(geometry.save(dir.filePath(QStringLiteral("g.geo"))));
        for (const auto& [name, bytes] : files)
            EXPECT_TRUE(bytes.save(dir.filePath(name)));
        const QString path = dir.filePath(QStringLiteral("d.case"));
        EXPECT_TRUE(Merix::Test::saveEnsightText(
            path, "FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: g.geo\nVARIABLE\n" + variables));
        auto import = std::make_unique<EnsightImport>(path);
        EXPECT_TRUE(import->caseFileInfo().valid);
        return import;
    }
    static const vec3f* positions(const EnsightPart& part)
    {
        return part.buffers.getTypedBuffer<vec3f>("Position")->typedData();
    }
    static std::vector<float> floats(const EnsightPart& part, const std::string& name)
    {
        const auto* column = part.buffers.getTypedBuffer<float>(name);
        return { column->typedData(), column->typedData() + column->size() };
    }
    static std::vector<vec3f> vectors(const EnsightPart& part, const std::string& name)
    {
        const auto* column = part.buffers.getTypedBuffer<vec3f>(name);
        return { column->typedData(), column->typedData() + column->size() };
    }
    QByteArray readAll(const QString& name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
};

// --- Geometry -------------------------------------------------------------------------------------------------

TEST_F(EnsightDataFiles, CoordinatesAndElementBlocksBecomePartsWithZeroBasedGroups)
{
    EnsightBytes bytes;
    bytes.geometryHeader().text("extents").floats({ 0, 1, 0, 1, 0, 0 }).text("part").ints({ 3 }).text("mixed");
    bytes = squareNodes(bytes);
    bytes.text("tria3")
        .ints({ 1, 1, 2, 3 })
        .text("g_quad4")
        .ints({ 1, 1, 2, 3, 4 })
        .text("tria3")
        .ints({ 1, 1, 3, 4 })
        .text("nsided")
        .ints({ 2, 3, 4, 1, 2, 3, 1, 2, 3, 4 })
        .text("nfaced")
        // A tetrahedron as four triangles: 12 entries, 4 corners.
        .ints({ 1, 4, 3, 3, 3, 3, 1, 2, 3, 1, 2, 4, 1, 3, 4, 2, 3, 4 });
    const auto import = importer(bytes);
    ASSERT_TRUE(import->readGeometryFiles(0.0));
    ASSERT_EQ(import->parts().size(), 1u);
    const EnsightPart& part = import->parts()[0];
    EXPECT_EQ(part.number, 3);
    EXPECT_EQ(part.description, QStringLiteral("mixed"));
    ASSERT_EQ(part.buffers.numItems(), 4u);
    EXPECT_EQ(positions(part)[2], vec3f(1, 1, 0));

    // Groups in order of first occurrence; the second tria3 block and the ghost quads join their groups.
    ASSERT_EQ(part.groups.size(), 4u);
    const EnsightElementGroup& triangles = part.groups[0];
    EXPECT_EQ(triangles.type, EnsightTria3);
    EXPECT_EQ(triangles.elementCount, 2u);
    EXPECT_EQ(triangles.connectivity, (std::vector<int> { 0, 1, 2, 0, 2, 3 }));
    EXPECT_EQ(triangles.elementOffsets, (std::vector<int> { 0, 3 }));
    EXPECT_EQ(part.groups[1].type, EnsightQuad4);
    EXPECT_EQ(part.groups[1].connectivity, (std::vector<int> { 0, 1, 2, 3 }));
    const EnsightElementGroup& polygons = part.groups[2];
    EXPECT_EQ(polygons.type, EnsightNSided);
    EXPECT_EQ(polygons.elementOffsets, (std::vector<int> { 0, 3 }));
    EXPECT_EQ(polygons.connectivity.size(), 7u);
    const EnsightElementGroup& polyhedra = part.groups[3];
    EXPECT_EQ(polyhedra.type, EnsightNFaced);
    std::vector<int> corners = polyhedra.connectivity;
    std::sort(corners.begin(), corners.end());
    EXPECT_EQ(corners, (std::vector<int> { 0, 1, 2, 3 }));
    for (const EnsightElementGroup& group : part.groups)
        EXPECT_EQ(group.centroidStart, 0u);
}

TEST_F(EnsightDataFiles, GivenIdsAreSkippedAndAssignedOnesAreNotExpected)
{
    const struct
    {
        const char* nodeIds;
        const char* elementIds;
    } cases[] = { { "given", "off" }, { "assign", "given" }, { "off", "ignore" }, { "ignore", "assign" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.nodeIds) + " " + c.elementIds);
        const bool nodeIds = std::strcmp(c.nodeIds, "given") == 0 || std::strcmp(c.nodeIds, "ignore") == 0;
        const bool elementIds = std::strcmp(c.elementIds, "given") == 0 || std::strcmp(c.elementIds, "ignore") == 0;
        EnsightBytes bytes;
        bytes.geometryHeader(c.nodeIds, c.elementIds)
            .text("part")
            .ints({ 1 })
            .text("p")
            .text("coordinates")
            .ints({ 2 });
        if (nodeIds)
            bytes.ints({ 70, 71 });
        bytes.floats({ 1, 2, 3, 4, 5, 6 }).text("bar2").ints({ 1 });
        if (elementIds)
            bytes.ints({ 99 });
        bytes.ints({ 2, 1 });
        const auto import = importer(bytes);
        ASSERT_TRUE(import->readGeometryFiles(0.0));
        const EnsightPart& part = import->parts().at(0);
        EXPECT_EQ(positions(part)[1], vec3f(2, 4, 6));
        EXPECT_EQ(part.groups.at(0).connectivity, (std::vector<int> { 1, 0 }));
    }
}

TEST_F(EnsightDataFiles, PartNumbersAreUniqueAcrossTheGeometryFilesOfAnImporter)
{
    ASSERT_TRUE(twoTriangles().save(dir.filePath(QStringLiteral("a.geo"))));
    ASSERT_TRUE(twoTriangles().save(dir.filePath(QStringLiteral("b.geo"))));
    const QString path = dir.filePath(QStringLiteral("two.case"));
    ASSERT_TRUE(Merix::Test::saveEnsightText(path, "GEOMETRY\nmodel: a.geo\nmodel: b.geo\n"));
    EnsightImport import(path);
    MessageCapture capture;
    EXPECT_FALSE(import.readGeometryFiles(0.0));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Part numbers have to be unique: 1.")));
    EXPECT_EQ(import.parts().size(), 1u);
}

TEST_F(EnsightDataFiles, GeometryOfAnotherTimeSetIsSkippedAndMissingFilesThrow)
{
    ASSERT_TRUE(twoTriangles().save(dir.filePath(QStringLiteral("g.01"))));
    const QString path = dir.filePath(QStringLiteral("sets.case"));
    ASSERT_TRUE(Merix::Test::saveEnsightText(path,
        "GEOMETRY\nmodel: 1 g.**\nmodel: 2 h.**\nTIME\ntime set: 1\nnumber of steps: 1\nfilename numbers: 1\n"
        "time values: 0\ntime set: 2\nnumber of steps: 1\nfilename numbers: 1\ntime values: 5\n"));
    EnsightImport import(path);
    ASSERT_TRUE(import.readGeometryFiles(1.0));
    EXPECT_EQ(import.parts().size(), 1u);
    // At 5 s time set 2 applies, whose file is missing.
    EnsightImport later(path);
    try {
        later.readGeometryFiles(5.0);
        ADD_FAILURE() << "no exception";
    } catch (const FileIOException& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Could not open file ") + dir.filePath("h.01"));
    }
}

TEST_F(EnsightDataFiles, MalformedGeometryIsRefusedWithItsReason)
{
    const auto part = [](EnsightBytes bytes) { return bytes.text("part").ints({ 1 }).text("p"); };
    EnsightBytes header;
    header.geometryHeader();
    const struct
    {
        const char* name;
        EnsightBytes bytes;
        const char* message;
    } cases[] = {
        { "ascii", EnsightBytes().text("Fortran Binary"),
            "Invalid syntax or ordering. Expected C Binary, but found Fortran Binary." },
        { "empty", EnsightBytes(), "Invalid parameter for node id. Expected any of <off|given|assign|ignore>" },
        { "node ids", EnsightBytes().geometryHeader("sometimes"),
            "Invalid parameter for node id. Expected any of <off|given|assign|ignore>" },
        { "changing", EnsightBytes(header).text("part coord_change"),
            "Keywords 'conn_change', 'coord_change' or 'no_change' for parts are not supported." },
        { "block", part(header).text("block").ints({ 2, 2, 2 }), "This element/section type is not supported: block" },
        { "negative nodes", part(header).text("coordinates").ints({ -1 }), "Invalid coordinates count: -1." },
        { "too many nodes", part(header).text("coordinates").ints({ 1000 }).floats({ 1, 2, 3 }),
            "The file ends before its coordinates (1000 values of 12 bytes, 12 bytes left)." },
        { "negative elements", part(header).text("tria3").ints({ -2 }), "Invalid element count: -2." },
        { "too many elements", part(header).text("hexa8").ints({ 100000000 }).ints({ 1 }),
            "The file ends before its hexa8 (800000000 values of 4 bytes, 4 bytes left)." },
        { "negative polygon", part(header).text("nsided").ints({ 1, -3 }), "Invalid nsided node count: -3." },
        { "polygon nodes", part(header).text("nsided").ints({ 2, 2000000000, 2000000000 }),
            "The file ends before its nsided node (4000000000 values of 4 bytes, 0 bytes left)." },
        { "polyhedron faces", part(header).text("nfaced").ints({ 1, 5, 3 }),
            "The file ends before its nfaced face (5 values of 4 bytes, 4 bytes left)." },
        { "outside", squareNodes(part(header)).text("tria3").ints({ 1, 1, 2, 5 }),
            "Part 1 has 1 element node indices outside its 4 nodes." },
        { "zero index", squareNodes(part(header)).text("bar2").ints({ 1, 0, 2 }),
            "Part 1 has 1 element node indices outside its 4 nodes." },
        { "no progress", EnsightBytes(header).text("coordinates"),
            "Invalid syntax or ordering. Expected part, but found coordinates." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        const auto import = importer(c.bytes);
        EXPECT_FALSE(import->readGeometryFiles(0.0));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.message)))
            << (capture.texts(QtCriticalMsg).empty() ? std::string("none")
                                                     : capture.texts(QtCriticalMsg).back().toStdString());
    }
}

TEST_F(EnsightDataFiles, AFileEndingAtARecordBoundaryKeepsWhatWasRead)
{
    EnsightBytes bytes;
    bytes.geometryHeader().text("part").ints({ 1 }).text("p");
    bytes = squareNodes(bytes);
    MessageCapture capture;
    const auto import = importer(bytes);
    EXPECT_TRUE(import->readGeometryFiles(0.0));
    EXPECT_EQ(import->parts().at(0).buffers.numItems(), 4u);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
}

// --- Variables ------------------------------------------------------------------------------------------------

TEST_F(EnsightDataFiles, PerElementScalarsAverageOnSharedNodes)
{
    EnsightBytes values;
    values.text("temperature").text("part").ints({ 1 }).text("tria3").floats({ 1, 3 });
    const auto import
        = importer(twoTriangles(), "scalar per element: temperature t.dat\n", { { QStringLiteral("t.dat"), values } });
    ASSERT_TRUE(import->readGeometryFiles(0.0));
    ASSERT_TRUE(import->readVariableFiles(0.0, { { QStringLiteral("t.dat"), QStringLiteral("T") } }));
    const EnsightPart& part = import->parts()[0];
    EXPECT_EQ(floats(part, "T"), (std::vector<float> { 1, 2, 2, 3 }));
    EXPECT_EQ(floats(part, "weight"), (std::vector<float> { 1, 2, 2, 1 }));
}

TEST_F(EnsightDataFiles, PerElementValuesOfMixedGroupsMeetOnTheirNodesAndUnusedNodesGetZero)
{
    EnsightBytes geometry;
    geometry.geometryHeader().text("part").ints({ 1 }).text("p").text("coordinates").ints({ 7 });
    geometry.floats({ 0, 1, 2, 0, 1, 9, 2 }).floats({ 0, 0, 0, 1, 1, 9, 1 }).floats({ 0, 0, 0, 0, 0, 9, 0 });
    // Triangles (1,2,4) and (2,5,4) with 1 and 1, the quadrilateral (2,3,7,5) with 3; node 6 is in no element.
    geometry.text("tria3").ints({ 2, 1, 2, 4, 2, 5, 4 }).text("quad4").ints({ 1, 2, 3, 7, 5 });
    EnsightBytes values;
    values.text("s").text("part").ints({ 1 }).text("tria3").floats({ 1, 1 }).text("quad4").floats({ 3 });
    EnsightBytes wind;
    wind.text("w").text("part").ints({ 1 }).text("tria3").floats({ 1, 0, 0, 2, 0, 0 });
    wind.text("quad4").floats({ 0 }).floats({ 0 }).floats({ 0 });
    const auto import = importer(geometry, "scalar per element: s s.dat\nvector per element: w w.dat\n",
        { { QStringLiteral("s.dat"), values }, { QStringLiteral("w.dat"), wind } });
    ASSERT_TRUE(import->readGeometryFiles(0.0));
    ASSERT_TRUE(import->readVariableFiles(
        0.0, { { QStringLiteral("s.dat"), QStringLiteral("S") }, { QStringLiteral("w.dat"), QStringLiteral("W") } }));
    const EnsightPart& part = import->parts()[0];
    const std::vector<float> s = floats(part, "S");
    EXPECT_FLOAT_EQ(s[0], 1.0f);
    EXPECT_FLOAT_EQ(s[1], 5.0f / 3.0f);
    EXPECT_FLOAT_EQ(s[2], 3.0f);
    EXPECT_FLOAT_EQ(s[3], 1.0f);
    EXPECT_FLOAT_EQ(s[4], 2.0f);
    EXPECT_FLOAT_EQ(s[5], 0.0f);
    EXPECT_FLOAT_EQ(s[6], 3.0f);
    // The longer of the adjacent vectors; the second triangle's (0,2,0) wins on its nodes.
    const std::vector<vec3f> w = vectors(part, "W");
    EXPECT_EQ(w[0], vec3f(1, 0, 0));
    EXPECT_EQ(w[1], vec3f(0, 2, 0));
    EXPECT_EQ(w[3], vec3f(0, 2, 0));
    EXPECT_EQ(w[2], vec3f(0, 0, 0));
    EXPECT_EQ(w[5], vec3f(0, 0, 0));
}

TEST_F(EnsightDataFiles, PerNodeVariablesFillTheirBuffersAndEmptyPartsAreLeftAlone)
{
    EnsightBytes geometry = twoTriangles();
    geometry.text("part").ints({ 2 }).text("other").text("coordinates").ints({ 1 }).floats({ 5, 5, 5 });
    EnsightBytes pressure;
    pressure.text("pressure")
        .text("part")
        .ints({ 2 })
        .text("part")
        .ints({ 1 })
        .text("coordinates")
        .floats({ 1, 2, 3, 4 });
    EnsightBytes velocity;
    velocity.text("velocity").text("part").ints({ 1 }).text("coordinates");
    velocity.floats({ 1, 2, 3, 4 }).floats({ 5, 6, 7, 8 }).floats({ 9, 10, 11, 12 });
    const auto import = importer(geometry,
        "scalar per node: pressure p.dat\nvector per node: velocity v.dat\nscalar per node: unused u.dat\n",
        { { QStringLiteral("p.dat"), pressure }, { QStringLiteral("v.dat"), velocity } });
    ASSERT_TRUE(import->readGeometryFiles(0.0));
    ASSERT_TRUE(import->readVariableFiles(0.0,
        { { QStringLiteral("p.dat"), QStringLiteral("Pressure") },
            { QStringLiteral("v.dat"), QStringLiteral("Velocity") } }));
    const EnsightPart& square = import->parts()[0];
    EXPECT_EQ(floats(square, "Pressure"), (std::vector<float> { 1, 2, 3, 4 }));
    EXPECT_EQ(vectors(square, "Velocity")[3], vec3f(4, 8, 12));
    // Part 2 was announced without data; the unmapped variable made no buffer.
    EXPECT_EQ(import->parts()[1].buffers.findBuffer("Pressure"), nullptr);
    EXPECT_EQ(square.buffers.findBuffer("unused"), nullptr);
}

TEST_F(EnsightDataFiles, MalformedVariableFilesAreRefusedWithTheirReason)
{
    const auto file = [](const char* body) { return EnsightBytes().text("v").text(body); };
    const struct
    {
        const char* name;
        const char* kind;
        EnsightBytes bytes;
        const char* message;
    } cases[] = {
        { "no part", "scalar per node", file("coordinates"),
            "Invalid syntax or ordering. Expected part, but found coordinates." },
        { "unknown part", "scalar per node", file("part").ints({ 9 }).text("coordinates"),
            "Variable file points to a part not known from the geometry file: 9" },
        { "no coordinates", "scalar per node", file("part").ints({ 1 }).text("tria3"),
            "Invalid syntax or ordering. Expected coordinates, but found tria3." },
        { "short values", "vector per node", file("part").ints({ 1 }).text("coordinates").floats({ 1, 2 }),
            "The file ends before its node vector (4 values of 12 bytes, 8 bytes left)." },
        { "unknown type", "scalar per element", file("part").ints({ 1 }).text("wedge"),
            "Unsupported element type: wedge" },
        { "absent type scalar", "scalar per element", file("part").ints({ 1 }).text("quad4").floats({ 1 }),
            "Variable file points to an element type not known from the geometry file: 1" },
        { "absent type vector", "vector per element", file("part").ints({ 1 }).text("quad4").floats({ 1, 1, 1 }),
            "Variable file points to an elementy type not known from the geometry file: 1" },
        { "wrong type", "scalar per node", file("part").ints({ 1 }).text("coordinates").floats({ 1, 2, 3, 4 }),
            "Buffer has wrong type!" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto import
            = importer(twoTriangles(), QByteArray(c.kind) + ": v v.dat\n", { { QStringLiteral("v.dat"), c.bytes } });
        ASSERT_TRUE(import->readGeometryFiles(0.0));
        // A vector already holds the name the scalar is read into.
        import->parts()[0].buffers.addUniqueBuffer<vec3f>("Wrong", false);
        const QString target = std::strcmp(c.name, "wrong type") == 0 ? QStringLiteral("Wrong") : QStringLiteral("V");
        MessageCapture capture;
        EXPECT_FALSE(import->readVariableFiles(0.0, { { QStringLiteral("v.dat"), target } }));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.message)))
            << (capture.texts(QtCriticalMsg).empty() ? std::string("none")
                                                     : capture.texts(QtCriticalMsg).back().toStdString());
    }
}

// --- Centroids ------------------------------------------------------------------------------------------------

TEST_F(EnsightDataFiles, CentroidItemsSitAtTheMeanOfTheirNodesAndCarryMeanValues)
{
    EnsightBytes hexahedron;
    hexahedron.geometryHeader().text("part").ints({ 1 }).text("cube").text("coordinates").ints({ 8 });
    hexahedron.floats({ 0, 1, 1, 0, 0, 1, 1, 0 }).floats({ 0, 0, 1, 1, 0, 0, 1, 1 }).floats({ 0, 0, 0, 0, 1, 1, 1, 1 });
    hexahedron.text("hexa8").ints({ 1, 1, 2, 3, 4, 5, 6, 7, 8 });
    EnsightBytes pressure;
    pressure.text("p").text("part").ints({ 1 }).text("coordinates").floats({ 1, 1, 1, 1, 3, 3, 3, 3 });
    const auto import = importer(hexahedron, "scalar per node: p p.dat\n", { { QStringLiteral("p.dat"), pressure } });
    ASSERT_TRUE(import->readGeometryFiles(0.0));
    ASSERT_TRUE(import->readVariableFiles(0.0, { { QStringLiteral("p.dat"), QStringLiteral("P") } }));
    EnsightPart& part = import->parts()[0];

    // Centroid values need centroid items first.
    Merix::Test::MessageCapture capture;
    EXPECT_THROW(import->processAdditionalNodeIndices({ "P" }, false), std::runtime_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("No additional node, but there should be!")));
    EXPECT_EQ(floats(part, "P")[0], 1.0f);

    import->processAdditionalNodeIndices({ "P" }, true);
    ASSERT_EQ(part.buffers.numItems(), 9u);
    EXPECT_EQ(part.groups[0].centroidStart, 8u);
    EXPECT_EQ(positions(part)[8], vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_FLOAT_EQ(floats(part, "P")[8], 2.0f);
    // A later call takes the centroid items that exist.
    part.buffers.getTypedBuffer<float>("P")->typedData()[8] = 0.0f;
    import->processAdditionalNodeIndices({ "P", "Missing" }, false);
    EXPECT_EQ(part.buffers.numItems(), 9u);
    EXPECT_FLOAT_EQ(floats(part, "P")[8], 2.0f);
}

// --- Tensor file ----------------------------------------------------------------------------------------------

class EnsightTensorFile : public EnsightDataFiles
{
protected:
    /// The two triangles with per-element velocities (1,0,0) and (0,2,0).
    std::unique_ptr<EnsightImport> triangles(EnsightBytes geometry = twoTriangles())
    {
        EnsightBytes velocity;
        velocity.text("velocity").text("part").ints({ 1 }).text("tria3").floats({ 1, 0, 0, 2, 0, 0 });
        auto import
            = importer(geometry, "vector per element: velocity v.dat\n", { { QStringLiteral("v.dat"), velocity } });
        EXPECT_TRUE(import->readGeometryFiles(0.0));
        EXPECT_TRUE(import->readVariableFiles(0.0, { { QStringLiteral("v.dat"), QStringLiteral("Velocity") } }));
        return import;
    }
    struct Samples
    {
        std::int32_t magic = 0;
        std::int32_t count = -1;
        std::vector<float> box;
        std::vector<vec3f> positions, vectors;
    };
    Samples readSamples(const QString& name) const
    {
        const QByteArray bytes = readAll(name);
        Samples samples;
        if (bytes.size() < 32)
            return samples;
        std::memcpy(&samples.magic, bytes.data(), 4);
        std::memcpy(&samples.count, bytes.data() + 4, 4);
        samples.box.resize(6);
        std::memcpy(samples.box.data(), bytes.data() + 8, 24);
        const auto n = static_cast<std::size_t>(samples.count);
        // The samples follow the 8-byte digest after the box.
        if (static_cast<std::size_t>(bytes.size()) != 40 + 24 * n)
            return samples;
        samples.positions.resize(n);
        samples.vectors.resize(n);
        std::memcpy(samples.positions.data(), bytes.data() + 40, 12 * n);
        std::memcpy(samples.vectors.data(), bytes.data() + 40 + 12 * n, 12 * n);
        return samples;
    }
};

TEST_F(EnsightTensorFile, NodesAndTheirVelocitiesBecomeSamples)
{
    const auto import = triangles();
    ASSERT_TRUE(import->writeTensorFile(dir.filePath(QStringLiteral("f.mxtensor"))));
    EXPECT_EQ(readAll(QStringLiteral("f.mxtensor")).size(), 136);
    const Samples samples = readSamples(QStringLiteral("f.mxtensor"));
    EXPECT_EQ(samples.magic, Merix::Core::TensorSampleFile::kCheckedMagic);
    ASSERT_EQ(samples.count, 4);
    EXPECT_EQ(samples.box, std::vector<float>(6, 0.0f));
    EXPECT_EQ(samples.positions[1], vec3f(1, 0, 0));
    EXPECT_EQ(samples.vectors, (std::vector<vec3f> { { 1, 0, 0 }, { 0, 2, 0 }, { 0, 2, 0 }, { 0, 2, 0 } }));
}

TEST_F(EnsightTensorFile, SamplesAtOnePositionMergeIntoTheirMeanWithinAPart)
{
    // Node 4 lies on node 1; a second part holds a node on node 1's position too, and a position one bit away.
    EnsightBytes geometry;
    geometry.geometryHeader().text("part").ints({ 1 }).text("square").text("coordinates").ints({ 4 });
    geometry.floats({ 0, 1, 1, 0 }).floats({ 0, 0, 1, 0 }).floats({ 0, 0, 0, 0 });
    geometry.text("tria3").ints({ 2, 1, 2, 3, 2, 3, 4 });
    const auto import = triangles(geometry);
    EnsightPart& other = import->parts().emplace_back(2, QStringLiteral("other"));
    other.buffers.resize(2);
    const float oneBitUp = std::nextafter(0.0f, 1.0f);
    other.buffers.addUniqueBuffer<vec3f>("Position", false)->typedData()[1] = vec3f(oneBitUp, 0, 0);
    other.buffers.addUniqueBuffer<vec3f>("Velocity", false, nullptr, vec3f(7, 7, 7));

    ASSERT_TRUE(import->writeTensorFile(dir.filePath(QStringLiteral("m.mxtensor"))));
    const Samples samples = readSamples(QStringLiteral("m.mxtensor"));
    ASSERT_EQ(samples.count, 5);
    EXPECT_EQ(samples.vectors[0], vec3f(0.5f, 1.0f, 0.0f));
    EXPECT_EQ(samples.positions[3], vec3f(0, 0, 0));
    EXPECT_EQ(samples.positions[4], vec3f(oneBitUp, 0, 0));
    EXPECT_EQ(import->parts()[0].buffers.numItems(), 3u);
    EXPECT_EQ(import->parts()[0].buffers.getTypedBuffer<float>("weight")->size(), 3u);
}

TEST_F(EnsightTensorFile, PartsWithoutVelocitiesAreLeftOutWithAWarning)
{
    const auto import = triangles();
    EnsightPart& bare = import->parts().emplace_back(5, QStringLiteral("bare"));
    bare.buffers.resize(3);
    bare.buffers.addUniqueBuffer<vec3f>("Position", false);
    MessageCapture capture;
    ASSERT_TRUE(import->writeTensorFile(dir.filePath(QStringLiteral("w.mxtensor"))));
    EXPECT_EQ(readSamples(QStringLiteral("w.mxtensor")).count, 4);
    EXPECT_EQ(readAll(QStringLiteral("w.mxtensor")).size(), 136);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_EQ(bare.buffers.numItems(), 3u);
}

TEST_F(EnsightTensorFile, NoPartsGiveTheHeaderAloneAndUnwritablePathsKeepTheOldFile)
{
    EnsightImport empty(dir.filePath(QStringLiteral("none.case")));
    ASSERT_TRUE(empty.writeTensorFile(dir.filePath(QStringLiteral("e.mxtensor"))));
    EXPECT_EQ(readAll(QStringLiteral("e.mxtensor")).size(), 40);
    EXPECT_FALSE(empty.writeTensorFile(dir.filePath(QStringLiteral("missing/e.mxtensor"))));

    // A write that fails part-way leaves the saved file as it was.
    const QByteArray before = readAll(QStringLiteral("e.mxtensor"));
    const vec3f samples[2] = { { 1, 2, 3 }, { 4, 5, 6 } };
    for (std::size_t budget : { 0, 10, 40, 60 }) {
        Merix::Test::CuttingChannel channel(budget);
        MessageCapture capture;
        EXPECT_FALSE(TensorSampleFile::write(
            dir.filePath(QStringLiteral("e.mxtensor")), { { samples, samples, 2 } }, vec3f(), vec3f(), channel));
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 1u);
        EXPECT_EQ(readAll(QStringLiteral("e.mxtensor")), before);
    }
}

TEST_F(EnsightTensorFile, APartWithoutPositionsIsAnError)
{
    const auto import = triangles();
    import->parts().emplace_back(7, QStringLiteral("nothing"));
    Merix::Test::MessageCapture capture;
    EXPECT_THROW(import->writeTensorFile(dir.filePath(QStringLiteral("x.mxtensor"))), std::invalid_argument);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Buffer Position does not exist!")));
}

// --- Damaged files --------------------------------------------------------------------------------------------

TEST_F(EnsightDataFiles, EveryPrefixAndFlippedByteOfGeometryAndVariablesReadsOrFailsCleanly)
{
    EnsightBytes geometry = twoTriangles();
    geometry.text("nsided").ints({ 1, 3, 1, 2, 3 }).text("nfaced").ints({ 1, 2, 3, 3, 1, 2, 3, 2, 3, 4 });
    EnsightBytes node;
    node.text("velocity").text("part").ints({ 1 }).text("coordinates").floats({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3 });
    EnsightBytes element;
    element.text("t").text("part").ints({ 1 }).text("tria3").floats({ 1, 2 }).text("nsided").floats({ 3 });
    const QString geo = dir.filePath(QStringLiteral("g.geo"));
    const QString vel = dir.filePath(QStringLiteral("v.dat"));
    const QString tem = dir.filePath(QStringLiteral("t.dat"));
    const QString path = dir.filePath(QStringLiteral("fuzz.case"));
    ASSERT_TRUE(Merix::Test::saveEnsightText(
        path, "GEOMETRY\nmodel: g.geo\nVARIABLE\nvector per node: velocity v.dat\nscalar per element: t t.dat\n"));
    const QMap<QString, QString> map { { QStringLiteral("v.dat"), QStringLiteral("Velocity") },
        { QStringLiteral("t.dat"), QStringLiteral("T") } };
    MessageCapture capture;
    const auto run = [&](const QByteArray& g, const QByteArray& v, const QByteArray& t) {
        ASSERT_TRUE(Merix::Test::saveEnsightText(geo, g));
        ASSERT_TRUE(Merix::Test::saveEnsightText(vel, v));
        ASSERT_TRUE(Merix::Test::saveEnsightText(tem, t));
        EnsightImport import(path);
        if (!import.readGeometryFiles(0.0))
            return;
        if (!import.readVariableFiles(0.0, map))
            return;
        try {
            import.processAdditionalNodeIndices({ "Velocity", "T" }, true);
            import.writeTensorFile(dir.filePath(QStringLiteral("fuzz.mxtensor")));
        } catch (const std::exception&) {
            // Parts without the buffers the conversion needs are refused.
        }
    };
    const QByteArray g = geometry.bytes(), v = node.bytes(), t = element.bytes();
    // Cut every file at every 4-byte step; flip one byte in every word.
    for (int length = 0; length <= g.size(); length += 4)
        run(g.left(length), v, t);
    for (int length = 0; length <= v.size(); length += 4)
        run(g, v.left(length), t);
    for (int length = 0; length <= t.size(); length += 4)
        run(g, v, t.left(length));
    for (int i = 0; i < g.size(); i += 4) {
        QByteArray flipped = g;
        flipped[i + (i / 4) % 4] = static_cast<char>(flipped[i + (i / 4) % 4] ^ 0xa5);
        run(flipped, v, t);
    }
    for (int i = 0; i < t.size(); i += 4) {
        QByteArray flipped = t;
        flipped[i + 3] = static_cast<char>(flipped[i + 3] ^ 0x80);
        run(g, v, flipped);
    }
}

} // namespace Merix::Core::EnsightDataFileTests
