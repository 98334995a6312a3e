#include "common/message_capture.h"
#include "core/geometry/assimp_progress_adapter.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_resource.h"
#include "core/io/assimp_import.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/object_group.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/transform_group.h"
#include "core/scene/scene.h"
#include "core/solids/sph_file_rigid.h"
#include "core/units/unit.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using LengthUnit = Units::CategorizedUnit<units::category::length_unit>;

const std::string kOneTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
const std::string kParts = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 0 1 1\nv 0 0 2\nv 1 0 2\nv 0 1 2\n"
                           "g a\nf 1 2 3\ng b\nf 4 5 6\ng c\nf 7 8 9\n";
const std::string kOneStlFacet = "solid part\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                 "vertex 0 1 0\nendloop\nendfacet\nendsolid part\n";

LengthUnit unit(const char* abbreviation)
{
    return LengthUnit(Units::Registry::Instance().query(abbreviation));
}

/// A new scene with its static objects, initialised as the host leaves it, and a folder for mesh files.
class AssimpImportTest : public testing::Test
{
protected:
    AssimpImportTest()
    {
        scene.createAndInitStaticObjects();
        scene.setInitialized();
        scene.onInitializationCallback();
    }

    std::unique_ptr<IndexedTriMeshData> load(const QString& name, const std::string& text)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
        file.close();
        return std::make_unique<IndexedTriMeshData>(path, nullptr, true);
    }

    /// The objects of plug-in type `type` that are listed in the scene.
    std::vector<Node*> objectsOfType(const char* type) const
    {
        std::vector<Node*> found;
        for (const auto& [id, node] : scene.nodes())
            if (node->isListedInScene() && node->factory() && node->factory()->pluginName() == QLatin1String(type))
                found.push_back(node);
        return found;
    }

    QTemporaryDir dir;
    Scene scene;
    QList<Node*> nodes;
    QList<Spatial*> spatials;
};

QStringList namesOf(const QList<Node*>& nodes)
{
    QStringList names;
    for (const Node* node : nodes)
        names << node->objectName();
    return names;
}

TEST_F(AssimpImportTest, WithoutResourceOneScaledSolidNamedAfterTheFile)
{
    struct Case
    {
        const char* unit;
        bool asSingleMesh;
        double scale;
    };
    for (const Case& c : { Case { "mm", true, 0.001 }, Case { "m", true, 1.0 }, Case { "m", false, 1.0 } }) {
        SCOPED_TRACE(std::string(c.unit) + (c.asSingleMesh ? " single" : " parts"));
        nodes.clear();
        spatials.clear();
        MessageCapture capture;
        const auto data = load(QStringLiteral("wheel.left.stl"), kOneStlFacet);
        ASSERT_TRUE(import_assimp(scene, *data, false, c.asSingleMesh, true, unit(c.unit), &nodes, &spatials));
        EXPECT_EQ(
            capture.contains(QtCriticalMsg,
                QStringLiteral("Without a resource file, it is only possible to import the file as single mesh.")),
            !c.asSingleMesh);
        ASSERT_EQ(nodes.size(), 1);
        auto* solid = dynamic_cast<SphFileRigid*>(nodes.front());
        ASSERT_NE(solid, nullptr);
        EXPECT_EQ(spatials, QList<Spatial*> { solid });
        EXPECT_EQ(solid->objectName(), QStringLiteral("wheel_left"));
        EXPECT_EQ(solid->factory()->pluginName(), QStringLiteral("Mesh"));
        for (int i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(solid->scale()[i], c.scale);
        EXPECT_EQ(solid->triangleMesh().getNumTriangles(), 1u);
        // No group is made without a resource.
        EXPECT_TRUE(objectsOfType("Group").empty());
        EXPECT_TRUE(objectsOfType("Mesh resource").empty());
        ASSERT_TRUE(scene.deleteObject(solid, true));
    }
}

TEST_F(AssimpImportTest, ResourceSolidsFollowTheSubMeshesInSlotOrder)
{
    const auto data = load(QStringLiteral("X.obj"), kParts);
    ASSERT_TRUE(import_assimp(scene, *data, true, false, false, unit("mm"), &nodes, &spatials));
    EXPECT_EQ(namesOf(nodes), (QStringList { "X_Resource", "a", "b", "c" }));
    auto* resource = dynamic_cast<MeshResource*>(nodes.front());
    ASSERT_NE(resource, nullptr);
    EXPECT_DOUBLE_EQ(resource->meshScale(), 0.001);
    ASSERT_EQ(resource->dynamicSlots().size(), 3u);
    ASSERT_EQ(spatials.size(), 3);
    for (int i = 0; i < 3; ++i) {
        auto* solid = dynamic_cast<SphFileRigid*>(spatials[i]);
        ASSERT_NE(solid, nullptr);
        EXPECT_EQ(nodes[i + 1], solid);
        EXPECT_TRUE(resource->dynamicSlots()[i]->isConnectedTo(solid->meshResourceInputSlot())) << i;
        EXPECT_EQ(solid->connectedMesh(), resource->meshes()[i].get()) << i;
        // The resource scales its meshes; the solids keep their own scale.
        EXPECT_DOUBLE_EQ(solid->scale()[0], 1.0);
    }
    EXPECT_TRUE(objectsOfType("Group").empty());
}

TEST_F(AssimpImportTest, ResourceWithOneOutputNamesTheSolidAfterTheFile)
{
    struct Case
    {
        const char* file;
        const std::string* text;
        bool asSingleMesh;
    };
    for (const Case& c : { Case { "X.obj", &kParts, true }, Case { "X.one.obj", &kOneTriangle, false } }) {
        SCOPED_TRACE(c.file);
        nodes.clear();
        spatials.clear();
        const auto data = load(QString::fromLatin1(c.file), *c.text);
        ASSERT_TRUE(import_assimp(scene, *data, true, c.asSingleMesh, false, unit("m"), &nodes, nullptr));
        const QString base = QString::fromLatin1(c.file).chopped(4).replace(QLatin1Char('.'), QLatin1Char('_'));
        EXPECT_EQ(namesOf(nodes), (QStringList { base + "_Resource", base }));
        ASSERT_EQ(nodes.size(), 2);
        auto* resource = dynamic_cast<MeshResource*>(nodes[0]);
        auto* solid = dynamic_cast<SphFileRigid*>(nodes[1]);
        ASSERT_TRUE(resource && solid);
        ASSERT_EQ(resource->dynamicSlots().size(), 1u);
        EXPECT_TRUE(resource->dynamicSlots()[0]->isConnectedTo(solid->meshResourceInputSlot()));
        EXPECT_EQ(solid->connectedMesh()->getNumTriangles(), c.asSingleMesh ? 3u : 1u);
    }
}

TEST_F(AssimpImportTest, GroupGathersTheSolidsAfterTheResource)
{
    const auto data = load(QStringLiteral("X.obj"), kParts);
    ASSERT_TRUE(import_assimp(scene, *data, true, false, true, unit("m"), &nodes, &spatials));
    EXPECT_EQ(namesOf(nodes), (QStringList { "X_Resource", "X_Group", "a", "b", "c" }));
    auto* group = dynamic_cast<ObjectGroup*>(nodes[1]);
    ASSERT_NE(group, nullptr);
    const std::vector<Node*> members = group->listSubObjects();
    EXPECT_EQ(members, (std::vector<Node*> { nodes[2], nodes[3], nodes[4] }));
    EXPECT_EQ(spatials.size(), 3);
}

TEST_F(AssimpImportTest, TransformGroupNamesAndParents)
{
    const auto data = load(QStringLiteral("X.obj"), kParts);
    ASSERT_TRUE(import_assimp(scene, *data, true, false, false, unit("m"), nullptr, &spatials));
    ASSERT_EQ(spatials.size(), 3);
    struct Case
    {
        QString name;
        QList<Spatial*> children;
        QString expected;
    };
    for (const Case& c : { Case { "Car", spatials.mid(0, 2), "Car_TransformGroup" }, Case { "", {}, "" } }) {
        SCOPED_TRACE(c.name.toStdString());
        nodes.clear();
        create_transform_group(scene, c.children, &nodes, c.name);
        ASSERT_EQ(nodes.size(), 1);
        auto* group = dynamic_cast<TransformGroup*>(nodes[0]);
        ASSERT_NE(group, nullptr);
        // An empty name is handed on as it is; the scene then gives the group its name for unnamed objects.
        if (c.expected.isEmpty())
            EXPECT_FALSE(group->objectName().contains(QStringLiteral("_TransformGroup")))
                << group->objectName().toStdString();
        else
            EXPECT_EQ(group->objectName(), c.expected);
        for (Spatial* spatial : spatials)
            EXPECT_EQ(group->transformOutputSlot().isConnectedTo(spatial->transformInputSlot()),
                c.children.contains(spatial));
    }
    // A null list of created nodes is allowed.
    create_transform_group(scene, {}, nullptr, QStringLiteral("Bare"));
    EXPECT_EQ(objectsOfType("Transform group").size(), 3u);
}

/// A progress interface over a fixed range that records what it is told.
struct RangeProgress : ProgressInterface
{
    RangeProgress(int first, int last)
        : range(first, last)
    { }
    bool getAbortRequested() override { return abort; }
    void setProgressRange(int, int) override { }
    void setProgress(int value) override { values.push_back(value); }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return values.empty() ? 0 : values.back(); }
    std::pair<int, int> getProgressRange() const override { return range; }

    std::pair<int, int> range;
    bool abort = false;
    std::vector<int> values;
};

TEST(AssimpProgressAdapterTest, FractionMapsOntoTheRangeAndIsClampedToIt)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float fraction;
        int first, last, expected;
    };
    for (const Case& c : { Case { 0.5f, 0, 200, 100 }, Case { 0.5f, 10, 20, 15 }, Case { 0.0f, 10, 20, 10 },
             Case { 1.0f, 10, 20, 20 }, Case { 1.5f, 10, 20, 20 }, Case { -0.5f, 10, 20, 10 }, Case { nan, 10, 20, 10 },
             Case { inf, 0, 200, 200 }, Case { -inf, 0, 200, 0 }, Case { 3e9f, 0, 200, 200 } }) {
        SCOPED_TRACE(testing::Message() << c.fraction << " over " << c.first << "..." << c.last);
        RangeProgress progress(c.first, c.last);
        AssimpProgressAdapter adapter(&progress);
        EXPECT_TRUE(adapter.Update(c.fraction));
        EXPECT_EQ(progress.values, std::vector<int> { c.expected });
    }
    RangeProgress aborted(0, 200);
    aborted.abort = true;
    AssimpProgressAdapter adapter(&aborted);
    EXPECT_FALSE(adapter.Update(0.5f));
    EXPECT_TRUE(aborted.values.empty());
}

} // namespace
} // namespace Merix::Core
