// Archives written by the reference Alembic library (tests/io/data/alembic, each with the listing the library
// gives of it): our reader reproduces every listing, our writer lays the same content out in the same groups,
// what it writes reads back exactly, and the Alembic solid's access helpers read their placements and meshes.

#include "common/message_capture.h"
#include "core/geometry/alembic/abc_archive.h"
#include "core/geometry/alembic/abc_writer.h"
#include "core/geometry/alembic/alembic_interface.h"
#include "core/geometry/indexed_tri_mesh.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace Merix::Core::AlembicFixtureTests {

using Math::vec2f;
using Math::vec3f;
using PropertyType = Abc::PropertyType;
using Test::MessageCapture;

const QString kFixtures = QStringLiteral(MERIX_TEST_ALEMBIC_FIXTURES);
const char* const kFixtureNames[] = { "cube_static", "cube_normals_uvs", "moving_boxes", "deforming_mesh", "nested" };

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString fixture(const char* name, const char* suffix)
{
    return QDir(kFixtures).filePath(QString::fromLatin1(name) + QString::fromLatin1(suffix));
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

/// The lines of a listing without its comments.
std::vector<std::string> listingLines(const QString& text)
{
    std::vector<std::string> lines;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.startsWith(QLatin1Char('#')))
            lines.push_back(line.toStdString());
    return lines;
}

// The listing of an archive as the reference lister prints it: numbers with 7 significant digits, values below
// 1e-12 as 0.

std::string number(double v)
{
    if (std::fabs(v) < 1e-12)
        v = 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

template <class T>
std::string joined(const std::vector<T>& values, std::size_t limit = std::size_t(-1), const char* separator = " ")
{
    std::string text;
    for (std::size_t i = 0; i < values.size() && i < limit; ++i) {
        if (i > 0)
            text += separator;
        if constexpr (std::is_floating_point_v<T>)
            text += number(values[i]);
        else
            text += std::to_string(values[i]);
    }
    return text;
}

std::string tuple(const vec3f& v)
{
    return "(" + number(v[0]) + " " + number(v[1]) + " " + number(v[2]) + ")";
}

std::string tuple(const vec2f& v)
{
    return "(" + number(v[0]) + " " + number(v[1]) + ")";
}

template <class T>
std::string tuples(const std::vector<T>& values, std::size_t limit)
{
    std::string text;
    for (std::size_t i = 0; i < values.size() && i < limit; ++i)
        text += (i > 0 ? " " : "") + tuple(values[i]);
    return text;
}

std::string typeName(const Abc::PropertyHeader& h)
{
    static const char* const kNames[] = { "bool_t", "uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t", "int32_t",
        "uint64_t", "int64_t", "float16_t", "float32_t", "float64_t", "string", "wstring" };
    std::string name = kNames[static_cast<int>(h.pod)];
    if (h.extent > 1)
        name += "[" + std::to_string(h.extent) + "]";
    return name;
}

std::string matrixText(const std::array<double, 16>& m)
{
    std::string text;
    for (int row = 0; row < 4; ++row) {
        text += row > 0 ? " [" : "[";
        for (int col = 0; col < 4; ++col)
            text += (col > 0 ? " " : "") + number(m[static_cast<std::size_t>(4 * row + col)]);
        text += "]";
    }
    return text;
}

std::array<double, 16> product(const std::array<double, 16>& a, const std::array<double, 16>& b)
{
    std::array<double, 16> p {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                p[static_cast<std::size_t>(4 * i + j)]
                    += a[static_cast<std::size_t>(4 * i + k)] * b[static_cast<std::size_t>(4 * k + j)];
    return p;
}

/// The local matrix of a transform object at time t (its floor sample), with whether it inherits its parent's.
std::pair<std::array<double, 16>, bool> localAt(const Abc::IObject& object, double t)
{
    const Abc::IXformSchema schema(object);
    const auto n = static_cast<std::int64_t>(schema.getNumSamples());
    Abc::XformSample sample;
    schema.get(sample, Abc::ISampleSelector(schema.getTimeSampling()->getFloorIndex(t, n).first));
    return { sample.getMatrix(), sample.inheritsXforms };
}

std::string scopeName(const std::string& geoScope)
{
    if (geoScope == "fvr")
        return "facevarying";
    if (geoScope == "vtx")
        return "vertex";
    if (geoScope == "var")
        return "varying";
    if (geoScope == "uni")
        return "uniform";
    return geoScope == "con" ? "constant" : geoScope;
}

/// "normals: N values=36 indexed=no scope=facevarying samples=1" and the first values, for a parameter that is an
/// array or a compound of ".vals" and ".indices".
template <class T>
void listParameter(
    std::vector<std::string>& out, const Abc::IProperty& geom, const char* name, const char* label, std::int64_t index)
{
    const Abc::IProperty p = geom.getProperty(name);
    if (!p.valid())
        return;
    const bool indexed = p.header().type == PropertyType::Compound;
    const Abc::IProperty values = indexed ? p.getProperty(".vals") : p;
    const std::vector<T> v = values.read<T>(index);
    std::string line = std::string("    ") + label + ": " + name + " values=" + std::to_string(v.size())
        + " indexed=" + (indexed ? "yes" : "no");
    std::vector<std::uint32_t> indices;
    if (indexed) {
        indices = p.getProperty(".indices").read<std::uint32_t>(index);
        line += " indices=" + std::to_string(indices.size());
    }
    line += " scope=" + scopeName(values.header().metaData.get("geoScope")) + " samples="
        + std::to_string(std::max(values.getNumSamples(), indexed ? p.getProperty(".indices").getNumSamples() : 0));
    out.push_back(line);
    const std::string singular = std::string(label) == "normals" ? "normal" : "uv";
    if (indexed) {
        out.push_back("    " + singular + "_values: " + tuples(v, 4));
        out.push_back("    first_" + singular + "_indices: " + joined(indices, 6));
    } else {
        out.push_back("    first_" + singular + "s: " + tuples(v, 3));
    }
}

void listProperties(std::vector<std::string>& out, const Abc::IProperty& compound, const std::string& prefix)
{
    for (std::size_t i = 0; i < compound.getNumProperties(); ++i) {
        const Abc::IProperty p = compound.getProperty(i);
        const Abc::PropertyHeader& h = p.header();
        const std::string path = prefix + h.name;
        const std::string meta = h.metaData.serialize();
        const std::string metaText = meta.empty() ? "" : " metadata=\"" + meta + "\"";
        if (h.type == PropertyType::Compound) {
            out.push_back("  property " + path + " compound" + metaText);
            listProperties(out, p, path + "/");
            continue;
        }
        out.push_back("  property " + path + (h.type == PropertyType::Scalar ? " scalar " : " array ") + typeName(h)
            + metaText + " samples=" + std::to_string(h.numSamples)
            + " time_sampling=" + std::to_string(h.timeSamplingIndex));
    }
}

void listObject(std::vector<std::string>& out, const Abc::IObject& object)
{
    const Abc::MetaData& meta = object.getHeader().metaData;
    const bool xform = Abc::IXformSchema::matches(meta);
    const bool mesh = Abc::IPolyMeshSchema::matches(meta);
    out.push_back("object " + object.getFullName() + " schema=" + (xform ? "Xform" : (mesh ? "PolyMesh" : "none")));
    out.push_back("  object_metadata: \"" + meta.serialize() + "\"");
    listProperties(out, object.getProperties(), "");
    if (xform) {
        const Abc::IXformSchema schema(object);
        for (std::size_t i = 0; i < schema.getNumSamples(); ++i) {
            const auto index = static_cast<std::int64_t>(i);
            const double t = schema.getTimeSampling()->getSampleTime(index);
            Abc::XformSample sample;
            schema.get(sample, Abc::ISampleSelector(index));
            static const char* const kOps[]
                = { "scale", "translate", "rotate", "matrix", "rotateX", "rotateY", "rotateZ" };
            std::string ops;
            for (const Abc::XformOp& op : sample.ops)
                ops += (ops.empty() ? "" : " ") + std::string(kOps[op.type]);
            std::array<double, 16> world = sample.getMatrix();
            bool inherits = sample.inheritsXforms;
            for (Abc::IObject parent = object.getParent(); inherits && parent.valid(); parent = parent.getParent()) {
                if (!Abc::IXformSchema::matches(parent.getHeader().metaData))
                    continue;
                const auto [parentLocal, parentInherits] = localAt(parent, t);
                world = product(world, parentLocal);
                inherits = parentInherits;
            }
            out.push_back("  sample " + std::to_string(i) + " t=" + number(t));
            out.push_back(std::string("    inherits: ") + (sample.inheritsXforms ? "yes" : "no"));
            out.push_back("    ops: " + (ops.empty() ? std::string("(none)") : ops));
            out.push_back("    matrix: " + matrixText(sample.getMatrix()));
            out.push_back("    world_matrix: " + matrixText(world));
        }
    } else if (mesh) {
        const Abc::IPolyMeshSchema schema(object);
        const Abc::IProperty geom = object.getProperties().getProperty(".geom");
        for (std::size_t i = 0; i < schema.getNumSamples(); ++i) {
            const auto index = static_cast<std::int64_t>(i);
            Abc::IPolyMeshSchema::Sample sample;
            schema.get(sample, Abc::ISampleSelector(index));
            out.push_back(
                "  sample " + std::to_string(i) + " t=" + number(schema.getTimeSampling()->getSampleTime(index)));
            out.push_back("    points: " + std::to_string(sample.positions->size()));
            out.push_back("    faces: " + std::to_string(sample.faceCounts->size()));
            out.push_back("    face_counts: " + joined(*sample.faceCounts));
            out.push_back("    face_indices: " + joined(*sample.faceIndices));
            out.push_back("    first_points: " + tuples(*sample.positions, 3));
            listParameter<vec3f>(out, geom, "N", "normals", index);
            listParameter<vec2f>(out, geom, "uv", "uvs", index);
        }
    }
    for (std::size_t i = 0; i < object.getNumChildren(); ++i)
        listObject(out, object.getChild(i));
}

std::vector<std::string> listing(const QString& path)
{
    std::vector<std::string> out;
    const QByteArray bytes = fileBytes(path);
    std::string header = "header_bytes:";
    for (int i = 0; i < 16 && i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[i]));
        header += hex;
    }
    out.push_back(header);
    const Abc::IArchive archive(local(path));
    if (!archive.valid())
        return out;
    out.push_back("archive_metadata: \"" + archive.getMetaData().serialize() + "\"");
    out.push_back("archive_version: " + std::to_string(archive.libraryVersion()));
    out.push_back("time_samplings: " + std::to_string(archive.getNumTimeSamplings()));
    for (std::uint32_t i = 0; i < archive.getNumTimeSamplings(); ++i) {
        const Abc::TimeSampling& ts = *archive.getTimeSampling(i);
        std::string line = "  time_sampling " + std::to_string(i) + ": ";
        if (ts.kind() == Abc::TimeSampling::Kind::Acyclic)
            line += "acyclic times=" + joined(ts.storedTimes(), std::size_t(-1), ",");
        else if (ts.kind() == Abc::TimeSampling::Kind::Uniform)
            line += "uniform time_per_cycle=" + number(ts.timePerCycle()) + " start=" + number(ts.storedTimes()[0]);
        else
            line += "cyclic time_per_cycle=" + number(ts.timePerCycle())
                + " times=" + joined(ts.storedTimes(), std::size_t(-1), ",");
        out.push_back(line + " max_samples=" + std::to_string(archive.getMaxNumSamplesForTimeSamplingIndex(i)));
    }
    const Abc::IObject top = archive.getTop();
    for (std::size_t i = 0; i < top.getNumChildren(); ++i)
        listObject(out, top.getChild(i));
    return out;
}

void expectSameLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
    const std::function<bool(const std::string&)>& skip = {})
{
    std::size_t a = 0;
    std::size_t e = 0;
    for (; a < actual.size() && e < expected.size(); ++a, ++e) {
        if (skip && skip(expected[e]))
            continue;
        ASSERT_EQ(actual[a], expected[e]) << "line " << e + 1 << " of the listing";
    }
    EXPECT_EQ(actual.size(), expected.size());
}

TEST(AlembicFixtures, OurReaderReproducesTheReferenceListingOfEveryFixture)
{
    for (const char* name : kFixtureNames) {
        SCOPED_TRACE(name);
        MessageCapture messages;
        expectSameLines(
            listing(fixture(name, ".abc")), listingLines(QString::fromUtf8(fileBytes(fixture(name, ".txt")))));
        EXPECT_TRUE(messages.texts(QtWarningMsg).empty()) << "the published version bytes raise no warning";
    }
}

// Copying a fixture through our writer: every object, schema, sampling and sample as our reader finds it.

void copyObject(const Abc::IObject& from, const Abc::OObject& parent)
{
    const Abc::MetaData& meta = from.getHeader().metaData;
    if (Abc::IXformSchema::matches(meta)) {
        const Abc::IXformSchema schema(from);
        Abc::OXform xform(parent, from.getName());
        xform.getSchema().setTimeSampling(
            from.getProperties().getProperty(".xform").getProperty(".inherits").header().timeSamplingIndex);
        for (std::size_t i = 0; i < schema.getNumSamples(); ++i) {
            Abc::XformSample sample;
            schema.get(sample, Abc::ISampleSelector(static_cast<std::int64_t>(i)));
            xform.getSchema().set(sample);
        }
        for (std::size_t i = 0; i < from.getNumChildren(); ++i)
            copyObject(from.getChild(i), xform);
        return;
    }
    ASSERT_TRUE(Abc::IPolyMeshSchema::matches(meta)) << from.getFullName();
    const Abc::IPolyMeshSchema schema(from);
    Abc::OPolyMesh mesh(parent, from.getName());
    mesh.getSchema().setTimeSampling(schema.positionsProperty().header().timeSamplingIndex);
    const Abc::IProperty bounds = from.getProperties().getProperty(".geom").getProperty(".selfBnds");
    for (std::size_t i = 0; i < schema.getNumSamples(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        Abc::IPolyMeshSchema::Sample in;
        schema.get(in, Abc::ISampleSelector(index));
        Abc::OPolyMeshSchema::Sample out;
        out.positions = *in.positions;
        out.faceIndices = *in.faceIndices;
        out.faceCounts = *in.faceCounts;
        if (in.normals)
            out.normals = *in.normals;
        if (in.uvs)
            out.uvs = *in.uvs;
        const std::vector<double> box = bounds.read<double>(index);
        ASSERT_EQ(box.size(), 6u);
        out.selfBounds = std::array<double, 6> { box[0], box[1], box[2], box[3], box[4], box[5] };
        mesh.getSchema().set(out);
    }
    ASSERT_EQ(from.getNumChildren(), 0u);
}

void copyArchive(const QString& from, const QString& to)
{
    const Abc::IArchive in(local(from));
    ASSERT_TRUE(in.valid());
    Abc::OArchive out(local(to), "Calvento v1.2.3", "Tests");
    for (std::uint32_t i = 0; i < in.getNumTimeSamplings(); ++i)
        ASSERT_EQ(out.addTimeSampling(*in.getTimeSampling(i)), i);
    const Abc::IObject top = in.getTop();
    for (std::size_t i = 0; i < top.getNumChildren(); ++i)
        copyObject(top.getChild(i), out.getTop());
    ASSERT_TRUE(out.close());
}

TEST(AlembicFixtures, OurWriterLaysOutTheSameContentInTheGroupsOfTheReferenceLibrary)
{
    // Indexed UVs are written expanded by our writer, so that fixture's layout differs by design; its data is
    // checked below.
    QTemporaryDir dir;
    for (const char* name : { "cube_static", "moving_boxes", "deforming_mesh", "nested" }) {
        SCOPED_TRACE(name);
        const QString copy = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".abc"));
        copyArchive(fixture(name, ".abc"), copy);
        const std::vector<std::string> ours = listing(copy);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours[0].substr(0, 37), "header_bytes: 4f 67 61 77 61 ff 00 01")
            << "\"Ogawa\", frozen, version 1 most significant byte first";
        // The root offset, the metadata and the library version are the writer's own.
        expectSameLines(
            ours, listingLines(QString::fromUtf8(fileBytes(fixture(name, ".txt")))), [](const std::string& l) {
                return l.rfind("header_bytes:", 0) == 0 || l.rfind("archive_metadata:", 0) == 0
                    || l.rfind("archive_version:", 0) == 0;
            });
    }
}

/// The bytes of sample `index` of a scalar or array property.
std::vector<unsigned char> sampleBytes(const Abc::IProperty& p, std::int64_t index)
{
    const auto bytesOf = [](const auto& values) {
        const auto* begin = reinterpret_cast<const unsigned char*>(values.data());
        return std::vector<unsigned char>(begin, begin + values.size() * sizeof(values[0]));
    };
    switch (p.header().pod) {
    case Abc::PlainOldDataType::Float64:
        return bytesOf(p.read<double>(index));
    case Abc::PlainOldDataType::Float32:
        return bytesOf(p.read<float>(index));
    case Abc::PlainOldDataType::Int32:
        return bytesOf(p.read<std::int32_t>(index));
    case Abc::PlainOldDataType::Uint32:
        return bytesOf(p.read<std::uint32_t>(index));
    case Abc::PlainOldDataType::Boolean:
    case Abc::PlainOldDataType::Uint8:
        return bytesOf(p.read<std::uint8_t>(index));
    default:
        ADD_FAILURE() << "a property of type " << int(p.header().pod) << " in a fixture";
        return {};
    }
}

/// Every sample of every property below `a` and `b` holds the same bytes, in the same order of properties.
void expectSameData(const Abc::IProperty& a, const Abc::IProperty& b, const std::string& path)
{
    ASSERT_EQ(a.getNumProperties(), b.getNumProperties()) << path;
    for (std::size_t i = 0; i < a.getNumProperties(); ++i) {
        const Abc::IProperty pa = a.getProperty(i);
        const Abc::IProperty pb = b.getProperty(i);
        const std::string name = path + "/" + pa.header().name;
        ASSERT_EQ(pa.header().name, pb.header().name) << name;
        ASSERT_EQ(pa.header().type, pb.header().type) << name;
        if (pa.header().type == PropertyType::Compound) {
            expectSameData(pa, pb, name);
            continue;
        }
        ASSERT_EQ(pa.header().pod, pb.header().pod) << name;
        ASSERT_EQ(pa.getNumSamples(), pb.getNumSamples()) << name;
        for (std::size_t s = 0; s < pa.getNumSamples(); ++s)
            EXPECT_EQ(sampleBytes(pa, static_cast<std::int64_t>(s)), sampleBytes(pb, static_cast<std::int64_t>(s)))
                << name << " sample " << s;
    }
}

void expectSameObjects(const Abc::IObject& a, const Abc::IObject& b)
{
    ASSERT_EQ(a.getFullName(), b.getFullName());
    ASSERT_EQ(a.getNumChildren(), b.getNumChildren()) << a.getFullName();
    if (a.getHeader().name != "ABC")
        expectSameData(a.getProperties(), b.getProperties(), a.getFullName());
    for (std::size_t i = 0; i < a.getNumChildren(); ++i)
        expectSameObjects(a.getChild(i), b.getChild(i));
}

TEST(AlembicFixtures, WhatOurWriterWritesReadsBackExactly)
{
    QTemporaryDir dir;
    for (const char* name : kFixtureNames) {
        SCOPED_TRACE(name);
        const QString copy = dir.filePath(QString::fromLatin1(name) + QStringLiteral(".abc"));
        copyArchive(fixture(name, ".abc"), copy);
        const Abc::IArchive original(local(fixture(name, ".abc")));
        const Abc::IArchive written(local(copy));
        ASSERT_TRUE(written.valid());
        if (std::string(name) != "cube_normals_uvs") {
            expectSameObjects(original.getTop(), written.getTop());
            continue;
        }
        // Indexed UVs come back expanded, one per corner, with the values the indices pointed at.
        const Abc::IPolyMeshSchema a(original.getTop().getChild(0).getChild(0));
        const Abc::IPolyMeshSchema b(written.getTop().getChild(0).getChild(0));
        Abc::IPolyMeshSchema::Sample sa;
        Abc::IPolyMeshSchema::Sample sb;
        a.get(sa);
        b.get(sb);
        EXPECT_EQ(*sa.positions, *sb.positions);
        EXPECT_EQ(*sa.faceIndices, *sb.faceIndices);
        EXPECT_EQ(*sa.faceCounts, *sb.faceCounts);
        ASSERT_TRUE(sa.normals && sb.normals && sa.uvs && sb.uvs);
        EXPECT_EQ(*sa.normals, *sb.normals);
        EXPECT_EQ(sa.uvs->size(), 36u);
        EXPECT_EQ(*sa.uvs, *sb.uvs);
        EXPECT_FALSE(b.uvsParam().isIndexed());
    }
}

TEST(AlembicFixtures, ArchivesWithTheSwappedVersionBytesOfEarlierBuildsAreReadWithAWarning)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("versions.abc"));
    {
        Abc::OArchive archive(local(path), "Calvento v1.2.3", "Tests");
        Abc::OXform xform(archive.getTop(), "XForm_of_Box");
        Abc::OPolyMesh mesh(xform, "Box");
        Abc::OPolyMeshSchema::Sample sample;
        sample.positions = { vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(0.0f, 1.0f, 0.0f) };
        sample.faceIndices = { 0, 2, 1 };
        sample.faceCounts = { 3 };
        mesh.getSchema().set(sample);
        xform.getSchema().set(Abc::XformSample());
        ASSERT_TRUE(archive.close());
    }
    QByteArray bytes = fileBytes(path);
    ASSERT_GE(bytes.size(), 16);
    EXPECT_EQ(bytes.left(8), QByteArray("Ogawa\xff\x00\x01", 8)) << "version 1, most significant byte first";
    const struct
    {
        unsigned char b6, b7;
        bool read;
        bool warned;
    } cases[] = { { 0x00, 0x01, true, false }, { 0x01, 0x00, true, true }, { 0x00, 0x02, false, false },
        { 0x02, 0x00, false, false }, { 0x01, 0x01, false, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.b6) << " " << int(c.b7));
        bytes[6] = static_cast<char>(c.b6);
        bytes[7] = static_cast<char>(c.b7);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        MessageCapture messages;
        const Abc::IArchive archive(local(path));
        EXPECT_EQ(archive.valid(), c.read);
        if (c.read) {
            EXPECT_EQ(archive.getTop().getChild(0).getChild(0).getFullName(), "/XForm_of_Box/Box");
        }
        const std::vector<QString> warnings = messages.texts(QtWarningMsg);
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_TRUE(warnings[0].contains(QStringLiteral("written by an older version")))
                << warnings[0].toStdString();
        }
    }
}

TEST(AlembicFixtures, SolidsReadTheirPlacementAndMeshesFromTheReferenceArchives)
{
    // The access helpers of the Alembic solid, on the archives of the reference library: (fixture, object, time,
    // position); transforms blend linearly between the samples around the time.
    const struct
    {
        const char* fixture;
        const char* object;
        double time;
        Math::vec3d position;
    } poses[] = {
        { "moving_boxes", "/box_a", 0.2, { 0.5, 0.0, 0.0 } },
        { "moving_boxes", "/box_a", 0.22, { 0.55, 0.0, 0.0 } },
        { "moving_boxes", "/box_a", 1.0, { 1.0, 0.0, 0.0 } },
        { "moving_boxes", "/box_b", 0.12, { 0.0, 0.0, 0.0 } },
        { "deforming_mesh", "/marker_xform", 0.2, { 0.5, 0.2, 0.1 } },
        { "deforming_mesh", "/marker_xform", 0.35, { 0.5, 0.5, 0.25 } },
        { "nested", "/root_xform/child_xform", 0.0, { 1.0, 2.0, 3.0 } },
    };
    for (const auto& p : poses) {
        SCOPED_TRACE(testing::Message() << p.fixture << " " << p.object << " " << p.time);
        const Abc::IObject object
            = AlembicInterface::getIObject(fixture(p.fixture, ".abc"), QString::fromLatin1(p.object));
        ASSERT_TRUE(object.valid());
        const AlembicInterface::Transform t = AlembicInterface::getTransformAtT(object, p.time, true);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(t.position[k], p.position[k], 1e-12);
            EXPECT_NEAR(t.scale[k], 1.0, 1e-12);
        }
    }
    const AlembicInterface::Transform root = AlembicInterface::getTransformAtT(
        AlembicInterface::getIObject(fixture("nested", ".abc"), QStringLiteral("root_xform")), 0.0, true);
    EXPECT_NEAR(root.scale[0], 2.0, 1e-12);
    EXPECT_NEAR(root.scale[1], 3.0, 1e-12);
    EXPECT_NEAR(root.scale[2], 4.0, 1e-12);

    // The deforming grid: 25 points and 16 quads, two triangles each, in every sample.
    const Abc::IPolyMeshSchema wave(
        AlembicInterface::getIObject(fixture("deforming_mesh", ".abc"), QStringLiteral("wave")));
    ASSERT_EQ(wave.getNumSamples(), 6u);
    for (std::int64_t i = 0; i < 6; ++i) {
        AlembicInterface::IPolyMeshSamplePtrs sample;
        AlembicInterface::getSample(wave, sample, Abc::ISampleSelector(i));
        IndexedTriMesh mesh;
        AlembicInterface::polyMeshSampleToTriMesh(sample, mesh, true);
        EXPECT_EQ(mesh.getNumVertices(), 25u);
        EXPECT_EQ(mesh.getTriangles().size(), 32u);
    }
}

TEST(AlembicFixtures, ThePolyMeshesOfAnArchiveAreListedByTheirFullNamesInArchiveOrder)
{
    // What a solid without a poly mesh names for its object path: (fixture, most listed, names, how many there are).
    const struct
    {
        const char* fixture;
        std::size_t most;
        std::vector<QString> names;
        std::size_t total;
    } cases[] = {
        { "cube_static", 10, { QStringLiteral("/cube_xform/cube") }, 1 },
        { "nested", 10, { QStringLiteral("/root_xform/child_xform/tri") }, 1 },
        { "moving_boxes", 10, { QStringLiteral("/box_a/box_a_mesh"), QStringLiteral("/box_b/box_b_mesh") }, 2 },
        { "moving_boxes", 1, { QStringLiteral("/box_a/box_a_mesh") }, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fixture << ", " << c.most);
        std::size_t total = 0;
        EXPECT_EQ(
            AlembicInterface::polyMeshPaths(AlembicInterface::getTopObject(fixture(c.fixture, ".abc")), c.most, &total),
            c.names);
        EXPECT_EQ(total, c.total);
        // Each name finds its mesh again.
        for (const QString& name : c.names)
            EXPECT_TRUE(AlembicInterface::getIObject(fixture(c.fixture, ".abc"), name).valid()) << name.toStdString();
    }
    EXPECT_TRUE(AlembicInterface::polyMeshPaths(Abc::IObject(), 10).empty());
}

} // namespace Merix::Core::AlembicFixtureTests
