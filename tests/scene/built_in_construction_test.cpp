#include "scene_managers_support.h"

#include "core/domains/clipping_object.h"
#include "core/fields/point_gravity.h"
#include "core/fields/tensor_field_box.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/transform_group.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/scene/shared_mesh_factories.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Merix::Core;
using Merix::Test::ManagedScene;
namespace Math = Merix::Math;

namespace {

std::vector<GeometryProvider*> drawablesOf(Node* node)
{
    std::vector<GeometryProvider*> drawables;
    static_cast<Spatial*>(node)->getDrawables(drawables);
    return drawables;
}

} // namespace

TEST(SharedDisplayMeshes, ObjectsOfOneSceneShareTheirFactorysMesh)
{
    ManagedScene first;
    ManagedScene second;
    for (const char* plugin : { "Camera", "Directional light", "Point light", "Point" }) {
        const QString name = QString::fromLatin1(plugin);
        const std::vector<GeometryProvider*> a = drawablesOf(first.create(name));
        const std::vector<GeometryProvider*> b = drawablesOf(first.create(name));
        const std::vector<GeometryProvider*> other = drawablesOf(second.create(name));
        ASSERT_EQ(a.size(), 1u) << plugin;
        EXPECT_EQ(a, b) << plugin;
        EXPECT_NE(a, other) << plugin << ": every scene has its own factories";
        EXPECT_FALSE(a[0]->isEmpty()) << plugin;
    }
}

TEST(SharedDisplayMeshes, ClippingObjectShowsThePlaneOrTheBox)
{
    ManagedScene managed;
    auto* clipping = static_cast<ClippingObject*>(managed.create(QStringLiteral("Clipping object")));
    auto* factory = static_cast<ClippingObjectFactory*>(clipping->factory());
    EXPECT_EQ(drawablesOf(clipping), (std::vector<GeometryProvider*> { factory->planeMesh() }));
    EXPECT_EQ(factory->planeMesh()->getNumVertices(), 4u);
    EXPECT_EQ(factory->planeMesh()->getNumTriangles(), 2u);
    clipping->setShapeType(ClippingObject::ShapeTypes::Box);
    EXPECT_EQ(drawablesOf(clipping), (std::vector<GeometryProvider*> { factory->boxMesh() }));
    EXPECT_FALSE(factory->boxMesh()->isEmpty());
}

TEST(SharedDisplayMeshes, TransformGroupsShowThreeAxisArrows)
{
    ManagedScene managed;
    Node* group = managed.create(QStringLiteral("Transform group"));
    ASSERT_NE(dynamic_cast<TransformGroup*>(group), nullptr);
    EXPECT_EQ(static_cast<Spatial*>(group)->color(), Color32(255, 100, 0, 255));

    IndexedTriMesh existing;
    std::vector<GeometryProvider*> drawables { &existing };
    static_cast<Spatial*>(group)->getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 4u);
    EXPECT_EQ(drawables[0], &existing);
    // The arrows point along x, y and z.
    const Math::vec3d axes[] = { { 1.0, 0.0, 0.0 }, { 0.0, 1.0, 0.0 }, { 0.0, 0.0, 1.0 } };
    for (int i = 0; i < 3; ++i) {
        const AABB box = static_cast<IndexedTriMesh*>(drawables[i + 1])->calculateAABB();
        const Math::vec3f extent = box.max() - box.min();
        int longest = 0;
        for (int k = 1; k < 3; ++k)
            if (extent[k] > extent[longest])
                longest = k;
        EXPECT_EQ(longest, i);
        EXPECT_GT(axes[i][longest] * box.max()[longest], 0.5) << "arrow " << i << " points along its axis";
    }
}

TEST(BuiltInConstruction, FactoriesSetTheirObjectsStartValues)
{
    ManagedScene managed;
    auto* gravity = dynamic_cast<PointGravity*>(managed.create(QStringLiteral("PointGravity")));
    ASSERT_NE(gravity, nullptr);
    EXPECT_EQ(gravity->gravity(), 9.81);

    auto* material = dynamic_cast<ColoredMeshMaterial*>(managed.create(QStringLiteral("Colored mesh material")));
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->color(), Color32(255, 255, 255, 255));
    EXPECT_FALSE(material->isListedInScene());
    EXPECT_NE(material->factory(), nullptr);

    auto* box = dynamic_cast<TensorFieldBox*>(managed.create(QStringLiteral("Tensor Field box")));
    ASSERT_NE(box, nullptr);
    ConnectionSlotInterface* extent = box->getSlotMap()->findSlot(QStringLiteral("Extent"), true);
    ASSERT_NE(extent, nullptr);
    EXPECT_EQ(extent, box->extentSlot());
    EXPECT_EQ(extent->getTypeName(), "Extent");
}
