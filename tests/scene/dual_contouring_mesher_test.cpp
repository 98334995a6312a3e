// The fluid mesher as a scene object: its settings, statistics and liquid, and the surfaces it makes.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"

#include "common/message_capture.h"
#include "scene/mesher_scene_support.h"

#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::BallLiquid;
using Merix::Test::MesherScene;
using Merix::Test::MessageCapture;
using Mesher = DualContouringMesher;

namespace {

constexpr double kS = BallLiquid::kSpacing;

struct SurfaceFacts
{
    /// Undirected edges not in exactly two triangles.
    long openEdges = 0;
    /// Directed edges that occur more than once: neighbouring triangles facing opposite ways.
    long repeatedDirectedEdges = 0;
    double volume = 0.0;
    double minRadius = std::numeric_limits<double>::max();
    double maxRadius = 0.0;
    /// Vertex normals that do not point away from the centre.
    long inwardNormals = 0;
};

SurfaceFacts surfaceFacts(const IndexedTriMesh& mesh, const vec3f& centre)
{
    SurfaceFacts facts;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> undirected;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
    const auto& p = mesh.getPositions();
    for (const TriangleIndexed& t : mesh.getTriangles()) {
        const std::uint32_t v[3] = { t.first, t.second, t.third };
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t a = v[i], b = v[(i + 1) % 3];
            ++undirected[{ std::min(a, b), std::max(a, b) }];
            ++directed[{ a, b }];
        }
        const vec3f a = p[t.first] - centre, b = p[t.second] - centre, c = p[t.third] - centre;
        facts.volume += double(a.dot(vec3f::crossProduct(b, c))) / 6.0;
    }
    for (const auto& [edge, count] : undirected)
        facts.openEdges += count != 2 ? 1 : 0;
    for (const auto& [edge, count] : directed)
        facts.repeatedDirectedEdges += count > 1 ? 1 : 0;
    for (std::size_t i = 0; i < mesh.getNumVertices(); ++i) {
        const vec3f d = p[i] - centre;
        facts.minRadius = std::min(facts.minRadius, double(d.length()));
        facts.maxRadius = std::max(facts.maxRadius, double(d.length()));
        facts.inwardNormals += mesh.getNormals()[i].dot(d) > 0.0f ? 0 : 1;
    }
    return facts;
}

/// The meshes hold the same vertices and triangles, bit for bit.
void expectSameMesh(const IndexedTriMesh& a, const IndexedTriMesh& b)
{
    ASSERT_EQ(a.getNumVertices(), b.getNumVertices());
    ASSERT_EQ(a.getNumTriangles(), b.getNumTriangles());
    EXPECT_TRUE(a.getTriangles() == b.getTriangles());
    long differentPositions = 0;
    for (std::size_t i = 0; i < a.getNumVertices(); ++i)
        differentPositions += a.getPositions()[i] == b.getPositions()[i] ? 0 : 1;
    EXPECT_EQ(differentPositions, 0);
}

bool anyContains(const std::vector<QString>& texts, const QString& part)
{
    return std::any_of(texts.begin(), texts.end(), [&](const QString& text) { return text.contains(part); });
}

} // namespace

// Registration.

TEST_F(MesherScene, TheSettingsAreTheMetaObjectsPropertiesWithTheirDefaultsAndTexts)
{
    ASSERT_NE(mesher, nullptr);
    struct Row
    {
        const char* name;
        QVariant value;
        const char* displayName; // null: no record
        const char* group;
        const char* help;
        bool advanced;
    };
    using MM = Mesher::MeshingMethods;
    using NM = Mesher::NormalComputationMethods;
    using SM = Mesher::SDFGenerationMethods;
    const Row rows[] = {
        { "isoThresholdMultiplier", 1.0, "isosurface threshold multiplier", "Distance field",
            "Sets the isosurface threshold multiplier. Higher multipliers make the fluid mesh thicker.", false },
        { "cellSizeMultiplier", 1.0, "minimal cell size multiplier", "Distance field",
            "Sets the multiplier that controls the minimal allowed cell size. Lesser multipliers lead to more detailed "
            "meshes. A value between 0.5 and 1.0 is recommended.",
            false },
        { "smoothingRadiusMultiplier", 5.0, "smoothing radius multiplier", "Distance field",
            "Sets the smoothing radius multiplier. A value between 4 and 6 is recommended. A high radius produces "
            "smoother (but also thinner) meshes and requires more computational cost.",
            false },
        { "tLow", 0.6, "tLow", "Distance field", "Sets tLow.", true },
        { "tHigh", 3.0, "tHigh", "Distance field", "Sets tHigh.", true },
        { "meshingMethod", QVariant::fromValue(MM::DualContouring), "method", "Meshing", "Sets the meshing algorithm.",
            true },
        { "sdfGenerationMethod", QVariant::fromValue(SM::Solenthaler), "SDF generation method", "Distance field",
            "Sets the signed distance field generation method.", true },
        { "lodMaxErrorMultiplier", 0.2, "LOD max error multiplier", "Meshing",
            "Sets the maximum allowed error (as a multiplier of the particle radius) for adaptive meshing. A maximum "
            "error of zero will result in uniform meshing.",
            false },
        { "lodMaxNormalDeviation", 0.004, "LOD max normal deviation", "Meshing",
            "Sets the maximum allowed normal deviation for adaptive meshing.", false },
        { "dcMaxIterations", 0, "QEF max iterations", "Meshing", "Maximum number of vertex placement iterations.",
            true },
        { "ensureTopologicalSafety", true, "ensure topological safety", "Meshing",
            "Ensures topological safety during simplification.", true },
        { "simplifyBottomUp", false, "simplify bottom-up", "Meshing", "Simplifies bottom-up instead of top-down.",
            true },
        { "triangulateConcaveQuadsCorrectly", true, "triangulate concave quads correctly", "Meshing",
            "Only for debugging.", true },
        { "normalComputationMethod", QVariant::fromValue(NM::MESH), "normal computation method", "Meshing",
            "Sets the normal computation method.", true },
        { "numMeshSmoothingIterations", 0, nullptr, nullptr, nullptr, false },
        { "numMeshNormalSmoothingIterations", 0, nullptr, nullptr, nullptr, false },
        { "livePreview", false, "live preview", "Meshing", "Enabled the live preview when changing properties.",
            false },
        { "flipNormals", false, "flip normals", "Meshing",
            "Flips the vertex normals of the generated mesh before exporting.", false },
        { "flipFaces", false, "flip faces", "Meshing",
            "Flips the order in which face vertices are enumerated before exporting.", false },
        { "experimentalSurfaceQuery", false, nullptr, nullptr, nullptr, false },
        { "meshExportFormat", QVariant::fromValue(Constants::MeshExportFormats::Ply_Binary), "mesh export format",
            "Meshing", "Sets the mesh export format.", false },
    };
    const QMetaObject* meta = mesher->metaObject();
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), int(std::size(rows)));
    int records = 0;
    for (int i = 0; i < int(std::size(rows)); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const QMetaProperty property = meta->property(meta->propertyOffset() + i);
        EXPECT_STREQ(property.name(), row.name);
        EXPECT_TRUE(property.isReadable() && property.isWritable() && property.isDesignable() && property.isScriptable()
            && property.isStored());
        const QVariant value = mesher->property(row.name);
        EXPECT_EQ(value.userType(), row.value.userType());
        EXPECT_EQ(value, row.value);
        const PropertyMetaInfo* info = mesher->propertyMetaInfo(QString::fromLatin1(row.name));
        if (!row.displayName) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr);
        ++records;
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Description, QString::fromLatin1(row.help));
        EXPECT_EQ(info->m_Visibility == Visibility::Advanced, row.advanced);
        EXPECT_FALSE(info->m_Keyable);
    }
    EXPECT_EQ(records, 18);

    // The base's two follow, the prefix empty here.
    EXPECT_EQ(mesher->meshPrefix(), QString());
    EXPECT_NE(mesher->propertyMetaInfo(QStringLiteral("meshPrefix")), nullptr);
    EXPECT_TRUE(mesher->propertyMetaInfo(QStringLiteral("opacity"))->m_Keyable);
    for (const char* group : { "Distance field", "Meshing" }) {
        const auto found = mesher->propertyGroups().find(QString::fromLatin1(group));
        ASSERT_NE(found, mesher->propertyGroups().end()) << group;
        EXPECT_TRUE(found->parent.isEmpty());
        EXPECT_FALSE(found->expanded);
    }
    EXPECT_TRUE(mesher->gathersStatsInPostprocessing());
}

TEST_F(MesherScene, SevenStatisticsFollowTheObjectsOwnTwoOfThemAdvanced)
{
    const std::vector<const StatisticRegisterItemBase*> items = mesher->registeredStatistics();
    ASSERT_GE(items.size(), 7u);
    struct Expected
    {
        const char* name;
        bool timing;
        bool advanced;
    };
    const Expected expected[] = {
        { "Tot. Update", true, false },
        { "SDF Generation", true, true },
        { "Meshing", true, false },
        { "BVH Generation", true, true },
        { "Postprocessing", true, false },
        { "Triangles", false, false },
        { "Vertices", false, false },
    };
    const std::size_t first = items.size() - 7;
    for (std::size_t i = 0; i < 7; ++i) {
        const StatisticMetaInfo& info = *items[first + i]->metaInfos().at(0);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(info.identifier().name(), expected[i].name);
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgTiming), expected[i].timing);
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgAdvanced), expected[i].advanced);
    }
}

// The liquid.

TEST_F(MesherScene, OneLiquidIsTakenAndDisconnectingItLeavesTheMeshAlone)
{
    EXPECT_EQ(mesher->fluid(), nullptr);
    connectLiquid();
    EXPECT_EQ(mesher->fluid(), liquid.get());

    BallLiquid second;
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&mesher->particlesInputSlot(), &second.particlesOutputSlot()))
        << "a second liquid";
    Merix::Test::PlacedSph<SphSolver> notALiquid(kS);
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&mesher->particlesInputSlot(), &notALiquid.particlesOutputSlot()))
        << "a particle solver that is no liquid";

    liquid->holdBall(4);
    mesher->update();
    const std::size_t triangles = mesher->mesh().getNumTriangles();
    EXPECT_GT(triangles, 0u);

    ConnectionSlotInterface::disconnect(&mesher->particlesInputSlot(), &liquid->particlesOutputSlot());
    EXPECT_EQ(mesher->fluid(), nullptr);
    liquid->holdBall(2);
    mesher->update();
    EXPECT_EQ(mesher->mesh().getNumTriangles(), triangles) << "update without a liquid changes nothing";
}

// Surfaces.

TEST_F(MesherScene, DefaultsMeshWithRadiiAndCellsFromTheLiquidsSpacing)
{
    // r = s/2, R = 2.5 s, iso 0.5 s, cells 0.5 s, error 0.1 s, deviation 0.004, tLow 0.6, tHigh 3, Solenthaler,
    // normals from the mesh; the grid-leaf extractor so that both runs number alike.
    connectLiquid();
    liquid->holdBall(4);
    mesher->setMeshingMethod(Mesher::MeshingMethods::DualContouring_Grid);
    mesher->update();

    const float s = float(kS);
    auto volume = std::make_shared<ParticleVolume>(2.5f * s, 0.5f * s, 0.5f * s, *liquid->particlesConst(), false);
    volume->m_tLow = 0.6f;
    volume->m_tHigh = 3.0f;
    volume->m_sdfMethod = ParticleVolume::kSolenthaler;
    auto octree = OctreeHermite::sampleVolumeByCellSize(volume, 0.5f * s, true, false, false);
    octree->m_maxVertexIterations = 0;
    octree->setSimplificationThreshold(float(0.5f * s * 0.2), 0.004f);
    octree->m_normalGroupingThreshold = -100.0f;
    octree->m_triangulateConcaveQuadsCorrectly = true;
    IndexedTriMesh expected;
    octree->extractMesh_GridNodeDC(vec3f(1, 1, 1), &expected);
    expected.recomputeNormals();

    ASSERT_GT(expected.getNumTriangles(), 0u);
    expectSameMesh(mesher->mesh(), expected);
    EXPECT_EQ(surfaceFacts(mesher->mesh(), BallLiquid::kCentre).inwardNormals, 0);
}

TEST_F(MesherScene, ALatticeSphereIsMeshedClosedAndOutwardAtItsRadius)
{
    connectLiquid();
    liquid->holdBall(10);
    ASSERT_EQ(liquid->count(), 4169u);
    const double radius = 10 * kS;
    struct Case
    {
        const char* what;
        Mesher::MeshingMethods method;
        double lodMaxErrorMultiplier;
    };
    const Case cases[] = {
        { "defaults", Mesher::MeshingMethods::DualContouring, 0.2 },
        { "grid-leaf extraction", Mesher::MeshingMethods::DualContouring_Grid, 0.2 },
        { "uniform meshing", Mesher::MeshingMethods::DualContouring, 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mesher->setMeshingMethod(c.method);
        mesher->setLodMaxErrorMultiplier(c.lodMaxErrorMultiplier);
        mesher->update();
        const SurfaceFacts facts = surfaceFacts(mesher->mesh(), BallLiquid::kCentre);
        EXPECT_GT(mesher->mesh().getNumTriangles(), 100u);
        EXPECT_EQ(facts.openEdges, 0);
        EXPECT_EQ(facts.repeatedDirectedEdges, 0);
        EXPECT_EQ(facts.inwardNormals, 0);
        EXPECT_GE(facts.minRadius, radius - 0.8 * kS);
        EXPECT_LE(facts.maxRadius, radius + 0.1 * kS);
        const double ball = 4.0 / 3.0 * std::numbers::pi * radius * radius * radius;
        EXPECT_GE(facts.volume, 0.85 * ball);
        EXPECT_LE(facts.volume, 0.97 * ball);
    }
}

TEST_F(MesherScene, FlipsAndSmoothingApplyAfterTheExtraction)
{
    connectLiquid();
    liquid->holdBall(4);
    mesher->setMeshingMethod(Mesher::MeshingMethods::DualContouring_Grid);
    mesher->update();
    const IndexedTriMesh plain = mesher->mesh();
    const double volume = surfaceFacts(plain, BallLiquid::kCentre).volume;

    mesher->setFlipFaces(true);
    mesher->setFlipNormals(true);
    mesher->update();
    const SurfaceFacts flipped = surfaceFacts(mesher->mesh(), BallLiquid::kCentre);
    EXPECT_DOUBLE_EQ(flipped.volume, -volume);
    EXPECT_EQ(flipped.inwardNormals, long(plain.getNumVertices()));

    mesher->setFlipFaces(false);
    mesher->setFlipNormals(false);
    mesher->setNumMeshSmoothingIterations(2);
    mesher->update();
    const SurfaceFacts smoothed = surfaceFacts(mesher->mesh(), BallLiquid::kCentre);
    EXPECT_EQ(mesher->mesh().getNumTriangles(), plain.getNumTriangles());
    EXPECT_NE(smoothed.volume, volume) << "smoothing moves the vertices";
    EXPECT_EQ(smoothed.inwardNormals, 0) << "normals are recomputed after smoothing";
}

TEST_F(MesherScene, LivePreviewRemeshesOnMeshingSettingsButNotOnFlips)
{
    connectLiquid();
    liquid->holdBall(3);
    mesher->setCellSizeMultiplier(0.9);
    EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u) << "no live preview";

    mesher->setLivePreview(true);
    mesher->setCellSizeMultiplier(1.0);
    const std::size_t triangles = mesher->mesh().getNumTriangles();
    EXPECT_GT(triangles, 0u);
    const double volume = surfaceFacts(mesher->mesh(), BallLiquid::kCentre).volume;

    EXPECT_TRUE(mesher->setProperty("flipFaces", true));
    EXPECT_EQ(surfaceFacts(mesher->mesh(), BallLiquid::kCentre).volume, volume) << "flips wait for the next update";
    EXPECT_TRUE(mesher->setProperty("isoThresholdMultiplier", 1.2));
    EXPECT_LT(surfaceFacts(mesher->mesh(), BallLiquid::kCentre).volume, 0.0) << "re-meshed, now flipped";
}

// Faults.

TEST_F(MesherScene, ACellSizeThatIsNotPositiveFiniteOrTooFineGivesAnEmptyMeshAndAWarning)
{
    connectLiquid();
    liquid->holdBall(3);
    const double multipliers[] = { 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-6 };
    for (const double multiplier : multipliers) {
        SCOPED_TRACE(multiplier);
        mesher->setCellSizeMultiplier(1.0);
        mesher->update();
        ASSERT_GT(mesher->mesh().getNumTriangles(), 0u);

        MessageCapture capture;
        mesher->setCellSizeMultiplier(multiplier);
        mesher->update();
        EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);
        EXPECT_EQ(mesher->mesh().getNumVertices(), 0u);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        EXPECT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(anyContains(warnings, QStringLiteral("minimal cell size multiplier")));
    }
}

TEST_F(MesherScene, ParticleNormalsWithoutVertexIterationsComeFromTheMeshWithOneWarning)
{
    connectLiquid();
    liquid->holdBall(3);
    mesher->setNormalComputationMethod(Mesher::NormalComputationMethods::PARTICLES);
    {
        MessageCapture capture;
        mesher->update();
        mesher->update();
        EXPECT_EQ(surfaceFacts(mesher->mesh(), BallLiquid::kCentre).inwardNormals, 0);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    }
    MessageCapture capture;
    mesher->setDcMaxIterations(4);
    mesher->update();
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    const SurfaceFacts facts = surfaceFacts(mesher->mesh(), BallLiquid::kCentre);
    EXPECT_GT(mesher->mesh().getNumTriangles(), 0u);
    EXPECT_EQ(facts.inwardNormals, 0) << "the stored normals point out";
}

TEST_F(MesherScene, AnEmptyLiquidGivesAnEmptyMesh)
{
    connectLiquid();
    liquid->holdBall(3);
    mesher->update();
    liquid->assign({});
    MessageCapture capture;
    mesher->update();
    EXPECT_EQ(mesher->mesh().getNumTriangles(), 0u);
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
}
