// The mesher base: its slots, default material, visibility, in-memory mesh and its two properties.

#include "core/meshing/mesh_constructor.h"
#include "core/objects/material.h"
#include "core/rendering/render_manager.h"
#include "core/scene/manager_root.h"
#include "core/units/unit.h"

#include "scene/mesher_scene_support.h"
#include "scene/scene_managers_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Merix::Core;
using Merix::Test::BallLiquid;
using Merix::Test::ManagedScene;
using Merix::Test::MesherScene;

namespace {

/// The least concrete mesher: it never meshes.
class ProbeMesher : public MeshConstructor
{
public:
    void update() override { }
};

Material* sceneMaterial(Scene& scene, const char* name)
{
    return scene.managerRoot()->renderManager()->getMaterialFromName(QString::fromLatin1(name));
}

/// A probe entered in `scene` and initialised as a new object; it leaves the scene on destruction.
struct EnteredProbe
{
    explicit EnteredProbe(Scene& owner)
        : scene(owner)
    {
        scene.addNodeToMap(&probe, 0);
    }
    ~EnteredProbe() { scene.removeNodeFromMap(probe.uniqueID()); }
    Scene& scene;
    ProbeMesher probe;
};

} // namespace

TEST_F(MesherScene, ANewMesherGetsTheDefaultMaterialAndOneWithAMaterialKeepsIt)
{
    Material* defaultMaterial = sceneMaterial(*scene, "DefaultMaterial");
    ASSERT_NE(defaultMaterial, nullptr);
    EXPECT_EQ(mesher->getMaterial(), defaultMaterial);

    EnteredProbe entered(*scene);
    Material* flat = sceneMaterial(*scene, "DefaultMaterialFlat");
    ConnectionSlotInterface::connect(&flat->materialOutputSlot(), &entered.probe.materialInputSlot());
    entered.probe.initialize(Constants::InitMode::New);
    EXPECT_EQ(entered.probe.getMaterial(), flat);
    EXPECT_EQ(entered.probe.materialInputSlot().size(), 1u);

    ConnectionSlotInterface::disconnect(&flat->materialOutputSlot(), &entered.probe.materialInputSlot());
    EXPECT_EQ(entered.probe.getMaterial(), nullptr);
}

TEST(MeshConstructor, WithoutADefaultMaterialInTheSceneItStaysWithoutMaterial)
{
    ManagedScene managed;
    EnteredProbe entered(managed.scene);
    entered.probe.initialize(Constants::InitMode::New);
    EXPECT_TRUE(entered.probe.isInitialized());
    EXPECT_EQ(entered.probe.getMaterial(), nullptr);
}

TEST_F(MesherScene, ASecondMaterialIsRefusedAndTheParticleInputTakesAnyNumberAtTheBase)
{
    Material* flat = sceneMaterial(*scene, "DefaultMaterialFlat");
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&flat->materialOutputSlot(), &mesher->materialInputSlot()));

    EnteredProbe entered(*scene);
    BallLiquid second;
    for (BallLiquid* peer : { liquid.get(), &second })
        EXPECT_TRUE(
            ConnectionSlotInterface::tryConnect(&entered.probe.particlesInputSlot(), &peer->particlesOutputSlot()));
    EXPECT_EQ(entered.probe.particlesInputSlot().size(), 2u);
}

TEST(MeshConstructor, VisibleUnlessInvisibleOrFullyTransparent)
{
    using Mode = Spatial::RenderMode;
    struct Case
    {
        double opacity;
        Mode mode;
        bool visible;
    };
    const Case cases[] = {
        { 1.0, Mode::smoothShaded, true },
        { 1.0, Mode::wireframe, true },
        { 0.3, Mode::smoothShaded, true },
        { 0.0, Mode::smoothShaded, false },
        { 0.0, Mode::wireframe, false },
        { 1.0, Mode::invisible, false },
    };
    for (const Case& c : cases) {
        ProbeMesher probe;
        probe.setOpacity(c.opacity);
        probe.setRenderMode(c.mode);
        const Spatial& placed = probe;
        EXPECT_EQ(placed.isVisible(), c.visible) << "opacity " << c.opacity << ", mode " << int(c.mode);
        EXPECT_EQ(probe.hasTransparency(), c.opacity < 1.0);
    }
}

TEST(MeshConstructor, CleaningTheMemoryEmptiesTheMeshThatStaysTheOnlyDrawable)
{
    ProbeMesher probe;
    IndexedTriMesh& mesh = probe.mesh();
    mesh.resize(3, 1);
    mesh.getTriangles()[0] = TriangleIndexed(0, 1, 2);
    std::vector<GeometryProvider*> drawables;
    probe.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &mesh);

    probe.cleanInMemoryData(false);
    drawables.clear();
    probe.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 1u);
    EXPECT_EQ(drawables[0], &mesh);
    EXPECT_EQ(mesh.getNumVertices(), 0u);
    EXPECT_EQ(mesh.getNumTriangles(), 0u);
}

TEST(MeshConstructor, PrefixAndOpacityAreRegisteredPropertiesAndTheMeshIsReported)
{
    ProbeMesher probe;
    probe.initializeProperties();
    EXPECT_EQ(probe.meshPrefix(), QStringLiteral("solver1_mesh_"));
    EXPECT_EQ(probe.opacity(), 1.0);
    EXPECT_EQ(probe.meshExportFormat(), Constants::MeshExportFormats::Ply_Binary);

    const PropertyMetaInfo* prefix = probe.propertyMetaInfo(QStringLiteral("meshPrefix"));
    ASSERT_NE(prefix, nullptr);
    EXPECT_EQ(prefix->m_DisplayName, QStringLiteral("mesh prefix"));
    EXPECT_EQ(prefix->m_Group, QStringLiteral("General"));
    EXPECT_EQ(
        prefix->m_Description, QStringLiteral("General prefix of the mesh files, e.g., geo_ for geo_000001.obj."));
    EXPECT_FALSE(prefix->m_Keyable);

    const PropertyMetaInfo* opacity = probe.propertyMetaInfo(QStringLiteral("opacity"));
    ASSERT_NE(opacity, nullptr);
    EXPECT_EQ(opacity->m_DisplayName, QStringLiteral("opacity"));
    EXPECT_EQ(opacity->m_Group, QStringLiteral("Appearance"));
    EXPECT_EQ(opacity->m_Description, QStringLiteral("Sets the opacity of the object."));
    EXPECT_TRUE(opacity->m_Keyable);
    EXPECT_EQ(opacity->m_QuantityInfo.unit(), Units::Unit::dimensionless());
    EXPECT_EQ(opacity->m_QuantityInfo.range().toString(), "[0, 1]");

    // Both are scriptable through the meta-object.
    EXPECT_TRUE(probe.setProperty("meshPrefix", QStringLiteral("geo_")));
    EXPECT_TRUE(probe.setProperty("opacity", 0.5));
    EXPECT_EQ(probe.meshPrefix(), QStringLiteral("geo_"));
    EXPECT_EQ(probe.opacity(), 0.5);

    const Utility::MemoryConsumption report = probe.memoryConsumption();
    bool meshReported = false;
    for (const auto& [name, sub] : report.subConsumers)
        meshReported = meshReported || name == QStringLiteral("Mesh");
    EXPECT_TRUE(meshReported);
}
