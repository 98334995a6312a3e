// How the EnSight reader lays out what it reads: the x, y and z blocks of coordinates and node vectors become the
// items of "Position" and of the vector column for every length (whole packed steps, tails, several read blocks),
// and node indices at the edges of the part and of the int range are told apart exactly.

#include "common/message_capture.h"
#include "core/fields/ensight_import.h"
#include "io/ensight_test_bytes.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core::EnsightReadLayoutTests {

using Math::vec3f;
using Merix::Test::EnsightBytes;
using Merix::Test::MessageCapture;

class EnsightReadLayout : public ::testing::Test
{
protected:
    /// A case file with the geometry "g.geo" and, when given, the node vector file "v.dat".
    std::unique_ptr<EnsightImport> importer(const EnsightBytes& geometry, const EnsightBytes* vectors = nullptr)
    {
        EXPECT_TRUE(geometry.save(dir.filePath(QStringLiteral("g.geo"))));
        QByteArray text = "FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: g.geo\n";
        if (vectors) {
            EXPECT_TRUE(vectors->save(dir.filePath(QStringLiteral("v.dat"))));
            text += "VARIABLE\nvector per node: v v.dat\n";
        }
        const QString path = dir.filePath(QStringLiteral("d.case"));
        EXPECT_TRUE(Merix::Test::saveEnsightText(path, text));
        auto import = std::make_unique<EnsightImport>(path);
        EXPECT_TRUE(import->caseFileInfo().valid);
        return import;
    }

    QTemporaryDir dir;
};

TEST_F(EnsightReadLayout, EveryItemOfCoordinatesAndNodeVectorsGetsItsOwnThreeComponents)
{
    // Around the four-item steps, and across the reader's blocks of 16384 items.
    const std::size_t counts[] = { 1, 3, 4, 5, 7, 8, 16384 + 5, 2 * 16384 + 3 };
    for (const std::size_t n : counts) {
        SCOPED_TRACE(testing::Message() << n << " nodes");
        // Distinct values per item and component, so that a swapped, shifted or dropped value shows.
        std::vector<float> px(n), py(n), pz(n), vx(n), vy(n), vz(n);
        std::vector<std::int32_t> elements(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto t = static_cast<float>(i);
            px[i] = t;
            py[i] = -t - 0.5f;
            pz[i] = 1e6f + t;
            vx[i] = 0.25f * t + 3.0f;
            vy[i] = -7.0f * t;
            vz[i] = 1.0f / (t + 1.0f);
            elements[i] = static_cast<std::int32_t>(n - i);
        }
        EnsightBytes geometry;
        geometry.geometryHeader().text("part").ints({ 1 }).text("points").text("coordinates");
        geometry.ints({ static_cast<std::int32_t>(n) }).values(px).values(py).values(pz);
        geometry.text("point").ints({ static_cast<std::int32_t>(n) }).values(elements);
        EnsightBytes vectors;
        vectors.text("v").text("part").ints({ 1 }).text("coordinates").values(vx).values(vy).values(vz);

        const auto import = importer(geometry, &vectors);
        ASSERT_TRUE(import->readGeometryFiles(0.0));
        ASSERT_TRUE(import->readVariableFiles(0.0, { { QStringLiteral("v.dat"), QStringLiteral("V") } }));
        ASSERT_EQ(import->parts().size(), 1u);
        const EnsightPart& part = import->parts()[0];
        ASSERT_EQ(part.buffers.numItems(), n);
        const vec3f* positions = part.buffers.getTypedBuffer<vec3f>("Position")->typedData();
        const vec3f* values = part.buffers.getTypedBuffer<vec3f>("V")->typedData();
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool right = positions[i] == vec3f(px[i], py[i], pz[i]) && values[i] == vec3f(vx[i], vy[i], vz[i]);
            if (!right && wrong++ == 0)
                ADD_FAILURE() << "first wrong item " << i << ": " << positions[i][0] << " " << positions[i][1] << " "
                              << positions[i][2] << " / " << values[i][0] << " " << values[i][1] << " " << values[i][2];
        }
        EXPECT_EQ(wrong, 0u);
        ASSERT_EQ(part.groups.size(), 1u);
        const EnsightElementGroup& group = part.groups[0];
        ASSERT_EQ(group.elementCount, n);
        ASSERT_EQ(group.connectivity.size(), n);
        ASSERT_EQ(group.elementOffsets.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(group.connectivity[i], static_cast<int>(n - i - 1)) << "element " << i;
            ASSERT_EQ(group.elementOffsets[i], static_cast<int>(i)) << "element " << i;
        }
    }
}

TEST_F(EnsightReadLayout, NodeIndicesOutsideThePartAreCountedAtEveryEdge)
{
    const struct
    {
        const char* name;
        std::int32_t nodes;
        std::vector<std::int32_t> indices;
        int outside;
    } cases[] = {
        { "first and last node", 4, { 1, 4, 2, 3 }, 0 },
        { "zero", 4, { 1, 0, 2 }, 1 },
        { "one past the last", 4, { 5, 4 }, 1 },
        { "minus one", 4, { -1 }, 1 },
        { "smallest int", 4, { INT_MIN, 2 }, 1 },
        { "largest int", 4, { INT_MAX }, 1 },
        { "all kinds", 4, { 0, 4, 5, INT_MIN, INT_MAX, -1, 1 }, 5 },
        { "no nodes", 0, { 1 }, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnsightBytes geometry;
        geometry.geometryHeader().text("part").ints({ 7 }).text("points");
        if (c.nodes > 0) {
            std::vector<float> zeros(static_cast<std::size_t>(c.nodes), 0.0f);
            geometry.text("coordinates").ints({ c.nodes }).values(zeros).values(zeros).values(zeros);
        }
        geometry.text("point").ints({ static_cast<std::int32_t>(c.indices.size()) }).values(c.indices);
        const auto import = importer(geometry);
        MessageCapture capture;
        const bool read = import->readGeometryFiles(0.0);
        if (c.outside == 0) {
            ASSERT_TRUE(read);
            const std::vector<int>& connectivity = import->parts()[0].groups[0].connectivity;
            for (std::size_t i = 0; i < c.indices.size(); ++i)
                EXPECT_EQ(connectivity[i], c.indices[i] - 1);
            continue;
        }
        EXPECT_FALSE(read);
        const QString message
            = QStringLiteral("Part 7 has %1 element node indices outside its %2 nodes.").arg(c.outside).arg(c.nodes);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, message))
            << (capture.texts(QtCriticalMsg).empty() ? std::string("none")
                                                     : capture.texts(QtCriticalMsg).back().toStdString());
    }
}

} // namespace Merix::Core::EnsightReadLayoutTests
