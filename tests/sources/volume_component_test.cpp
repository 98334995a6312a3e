// The volume component: its settings as properties of the owner, the border values, the solids that take part,
// the boxes and level count of a generation, the volume of each fill type, the flood path to a bad point, and
// the scene time held at the generation frame and restored on every exit.

#include "common/dirty_flag_observer.h"
#include "core/volumes/volume_component.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/mesh_generator.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/spatial.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/seed_point.h"
#include "core/sources/volume_source.h"
#include "core/timing/scene_state.h"
#include "core/utility/aabb.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix44d;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;

namespace VolumeComponentTest {

/// A placed object that keeps its volume as an octree, with the answers a test chooses.
class VolumeOwner : public Spatial, public DefaultVolumeComponentOwnerImpl
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::VolumeComponent::FillType fillType READ fillType WRITE setFillType)
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)
    Q_PROPERTY(double borderSize READ borderSize WRITE setBorderSize)
    Q_PROPERTY(bool robustScanConversion READ robustScanConversion WRITE setRobustScanConversion)
    Q_PROPERTY(int volumeGenerationFrame READ volumeGenerationFrame WRITE setVolumeGenerationFrame)

public:
    explicit VolumeOwner(bool usesFrame = true)
        : m_usesFrame(usesFrame)
    {
        MerixCore::registerCustomQVariantTypes();
        m_volumeComponent = new VolumeComponent(this, this);
        addBuiltInSlot(&component().badPointInputSlot());
        addBuiltInSlot(&component().alignmentInputSlot());
    }

    VolumeComponent& component() { return *m_volumeComponent; }
    VolumeComponent::FillType fillType() const { return m_volumeComponent->fillType(); }
    void setFillType(VolumeComponent::FillType type) { m_volumeComponent->setFillType(type); }
    bool specifyBorderSize() const { return m_volumeComponent->specifyBorderSize(); }
    void setSpecifyBorderSize(bool specify) { m_volumeComponent->setSpecifyBorderSize(specify); }
    double borderSize() const { return m_volumeComponent->borderSize(); }
    void setBorderSize(double size) { m_volumeComponent->setBorderSize(size); }
    bool robustScanConversion() const { return m_volumeComponent->robustScanConversion(); }
    void setRobustScanConversion(bool robust) { m_volumeComponent->setRobustScanConversion(robust); }
    int volumeGenerationFrame() const { return m_volumeComponent->volumeGenerationFrame(); }
    void setVolumeGenerationFrame(int frame) { m_volumeComponent->setVolumeGenerationFrame(frame); }

    void addPropertyGroups() override
    {
        Spatial::addPropertyGroups();
        component().addPropertyGroups();
    }
    using Spatial::addPropertyGroups;
    void addProperties() override
    {
        Spatial::addProperties();
        component().addProperties();
    }

    double getVolumeGridSpacing() const override { return spacing; }
    double getDefaultBorderSize() const override { return defaultBorder; }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return m_volumeComponent; }
    int getDimension() const override { return dimension; }
    bool useVolumeGenerationFrame() const override { return m_usesFrame; }
    void notifyFillTypeChanged() override { ++fillTypeNotices; }
    void checkFloodedVolume(double volume) override
    {
        if (onFlood)
            onFlood(volume);
    }
    void dropVolume() { m_discretizedVolume.reset(); }

    double spacing = 0.1;
    double defaultBorder = 0.0;
    std::function<void(double)> onFlood;
    int dimension = 3;
    int fillTypeNotices = 0;

private:
    bool m_usesFrame;
};

/// A solid of the unit cube [-0.5, 0.5]³ at `position`, scaled by `scale`.
std::unique_ptr<SphRigid> cubeSolid(const vec3d& position, double scale = 1.0)
{
    auto solid = std::make_unique<SphRigid>();
    IndexedTriMesh mesh;
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    mesh.recomputeNormals();
    solid->setTriMesh(mesh);
    solid->setScale(vec3d(scale, scale, scale));
    solid->setPosition(position);
    return solid;
}

void connectSolid(VolumeOwner& owner, SphRigid& solid)
{
    ConnectionSlotInterface::connect_throw(&solid.triangleMeshOutputSlot(), &owner.component().triangleMeshInputSlot());
}

/// Whether the lattice corner nearest `p` lies inside an octree volume.
struct Occupancy
{
    explicit Occupancy(std::shared_ptr<OctreeHermite> sampled)
        : octree(std::move(sampled))
    { }
    bool inside(const vec3f& p) const
    {
        const float point[3] = { p[0], p[1], p[2] };
        const OctreeNode* leaf = GenericOctreeTraversal<OctreeNode*, InnerNode*>::findLeaf(octree->m_root.get(), point);
        if (!leaf)
            return false;
        if ((leaf->m_type & OctreeNode::kGrid) == 0)
            return (leaf->m_type & OctreeNode::kInside) != 0;
        const auto* grid = static_cast<const GridNode*>(leaf);
        vec3i corner;
        for (int i = 0; i < 3; ++i)
            corner[i] = std::clamp(
                static_cast<int>(std::lround((p[i] - grid->m_area.m_worldMin[i]) / octree->m_cellSize)), 0, 16);
        return grid->getSign(corner);
    }
    std::shared_ptr<OctreeHermite> octree;
};

bool isObserverDirty(const std::shared_ptr<DirtyFlag::Observer>& observer)
{
    const bool dirty = observer->m_Dirty;
    observer->m_Dirty = false;
    return dirty;
}

using Merix::Test::observe;

TEST(VolumeComponent, SettingsArePropertiesOfTheOwnerWithTheirDefaultsAndVisibility)
{
    VolumeOwner owner;
    owner.initializeProperties();
    VolumeComponent& volume = owner.component();
    EXPECT_EQ(volume.fillType(), VolumeComponent::seedpoint);
    EXPECT_FALSE(volume.specifyBorderSize());
    EXPECT_EQ(volume.borderSize(), 0.0);
    EXPECT_FALSE(volume.robustScanConversion());
    EXPECT_EQ(volume.volumeGenerationFrame(), 0);

    const PropertyMetaInfo* fill = owner.propertyMetaInfo(QStringLiteral("fillType"));
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->m_DisplayName, QStringLiteral("fill type"));
    EXPECT_EQ(fill->m_Group, QStringLiteral("Volume settings"));
    EXPECT_EQ(fill->m_EnumInfo.displayName(VolumeComponent::inflate_surface), "surface proximity");
    EXPECT_EQ(fill->m_EnumInfo.displayName(VolumeComponent::inside), "inside");
    EXPECT_EQ(fill->m_DefaultValue.toInt(), int(VolumeComponent::seedpoint));
    EXPECT_FALSE(fill->m_Keyable);
    EXPECT_EQ(owner.propertyMetaInfo(QStringLiteral("robustScanConversion"))->m_Visibility, Visibility::Advanced);
    EXPECT_NE(owner.propertyMetaInfo(QStringLiteral("volumeGenerationFrame")), nullptr);
    EXPECT_TRUE(owner.propertyGroups().contains(QStringLiteral("Volume settings")));

    // The slots of the node: the component's inputs, then the owner's bad-point and alignment inputs.
    std::vector<QString> labels;
    for (const ConnectionSlotInterface* slot : owner.connectionSlots())
        labels.push_back(slot->getLabel());
    const std::vector<QString> tail = { "TriangleMesh", "SeedPoint", "Badpoint", "Align" };
    ASSERT_GE(labels.size(), tail.size());
    EXPECT_EQ(std::vector<QString>(labels.end() - 4, labels.end()), tail);

    // Visibility follows the fill type and the manual border switch.
    auto shown = [&owner](const char* name) {
        return owner.propertyMetaInfo(QString::fromLatin1(name))->m_ShowInPropertyEditor;
    };
    EXPECT_TRUE(shown("specifyBorderSize"));
    EXPECT_FALSE(shown("borderSize"));
    volume.setFillType(VolumeComponent::inflate_surface);
    EXPECT_FALSE(shown("specifyBorderSize"));
    EXPECT_TRUE(shown("borderSize"));
    volume.setFillType(VolumeComponent::inside);
    EXPECT_FALSE(shown("borderSize"));
    volume.setSpecifyBorderSize(true);
    EXPECT_TRUE(shown("borderSize"));

    // An owner that declines the generation frame has no such property.
    VolumeOwner declining(false);
    declining.initializeProperties();
    EXPECT_EQ(declining.propertyMetaInfo(QStringLiteral("volumeGenerationFrame")), nullptr);
    EXPECT_NE(declining.propertyMetaInfo(QStringLiteral("fillType")), nullptr);
}

TEST(VolumeComponent, SettersMarkTheChangeFlagAndTheSameFillTypeChangesNothing)
{
    VolumeOwner owner;
    VolumeComponent& volume = owner.component();
    auto observer = observe(volume.changeFlag());

    volume.setFillType(VolumeComponent::seedpoint);
    EXPECT_FALSE(isObserverDirty(observer));
    EXPECT_EQ(owner.fillTypeNotices, 0);
    volume.setFillType(VolumeComponent::outside);
    EXPECT_TRUE(isObserverDirty(observer));
    EXPECT_EQ(owner.fillTypeNotices, 1);

    volume.setBorderSize(0.0);
    EXPECT_TRUE(isObserverDirty(observer));
    volume.setSpecifyBorderSize(false);
    EXPECT_TRUE(isObserverDirty(observer));
    volume.setRobustScanConversion(true);
    EXPECT_TRUE(isObserverDirty(observer));
    volume.setVolumeGenerationFrame(3);
    EXPECT_TRUE(isObserverDirty(observer));
}

TEST(VolumeComponent, BorderValues)
{
    struct Case
    {
        VolumeComponent::FillType type;
        bool specify;
        double border;
        double expectedEffective;
        float expectedEpsilon;
        bool warns;
    };
    // Spacing 0.1, owner default 0.25.
    const float seedEpsilon = static_cast<float>(static_cast<double>(0.01f) * 0.1 + static_cast<double>(1e-6f));
    const Case cases[] = {
        { VolumeComponent::inside, true, 5e-7, 5e-7, 5e-7f, false },
        { VolumeComponent::inside, true, 1.0, 1.0, 1.0f - 1e-6f, false },
        { VolumeComponent::outside, true, -1.0, -1.0, -1.0f + 1e-6f, false },
        { VolumeComponent::all, false, 3.0, 0.25, 0.25f - 1e-6f, false },
        // The surface shell always takes the value written.
        { VolumeComponent::inflate_surface, false, 0.2, 0.2, 0.2f - 1e-6f, false },
        { VolumeComponent::seedpoint, true, -0.1, 0.0, 0.0f, true },
        { VolumeComponent::seedpoint, true, 0.5, 0.5, 0.5f - seedEpsilon, false },
    };
    for (const Case& c : cases) {
        VolumeOwner owner;
        owner.defaultBorder = 0.25;
        VolumeComponent& volume = owner.component();
        volume.setFillType(c.type);
        volume.setSpecifyBorderSize(c.specify);
        MessageCapture capture;
        volume.setBorderSize(c.border);
        EXPECT_EQ(volume.effectiveBorderSize(), c.expectedEffective) << int(c.type) << " " << c.border;
        EXPECT_EQ(volume.epsilonBorderSize(), c.expectedEpsilon) << int(c.type) << " " << c.border;
        EXPECT_EQ(
            capture.contains(QtWarningMsg, "A negative border size is not supported for seedpoint filling!"), c.warns);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), c.warns ? 1u : 0u);
    }
}

TEST(VolumeComponent, SolidsWhoseBoxTouchesTheOwnersTakePart)
{
    VolumeOwner owner;
    owner.setScale(vec3d(2.0, 2.0, 2.0));
    // The owner spans [-1, 1]³; the first solid's face lies on x = 1, the second is beyond, the third inside.
    auto touching = cubeSolid(vec3d(1.5, 0.0, 0.0));
    auto apart = cubeSolid(vec3d(1.6, 0.0, 0.0));
    auto within = cubeSolid(vec3d(0.0, 0.0, 0.0));
    for (SphRigid* solid : { touching.get(), apart.get(), within.get() })
        connectSolid(owner, *solid);
    EXPECT_EQ(owner.component().getRigidsInSourceArea(), (std::vector<SphRigid*> { touching.get(), within.get() }));
    EXPECT_TRUE(owner.usesDiscretizedVolume());

    VolumeOwner alone;
    EXPECT_FALSE(alone.usesDiscretizedVolume());
}

TEST(VolumeComponent, TheLocalToWorldMatrixLeavesOutTheScale)
{
    VolumeOwner owner;
    owner.setPosition(vec3d(1.0, 2.0, 3.0));
    owner.setOrientationPSI(90.0);
    owner.setScale(vec3d(4.0, 5.0, 6.0));
    owner.setPivot(vec3d(0.5, 0.0, 0.0));
    const matrix44d toWorld = owner.component().computeToWorldSpaceMatrix();
    const vec3d rotatedX = owner.globalOrientation().rotatedVector(vec3d(1.0, 0.0, 0.0));
    // The origin goes to the position plus the rotated pivot, a unit step to a unit step.
    const vec3d origin = toWorld * vec3d(0.0, 0.0, 0.0);
    const vec3d step = toWorld * vec3d(1.0, 0.0, 0.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(origin[i], vec3d(1.0, 2.0, 3.0)[i] + 0.5 * rotatedX[i], 1e-12);
        EXPECT_NEAR(step[i] - origin[i], rotatedX[i], 1e-12);
    }
}

TEST(VolumeGeneration, BoxesAndLevelCount)
{
    struct Case
    {
        vec3d scale;
        int levels;
        float cube;
    };
    const Case cases[] = { { vec3d(1, 1, 1), 4, 1.6f }, { vec3d(3, 1, 1), 5, 3.2f } };
    for (const Case& c : cases) {
        VolumeOwner owner;
        owner.setScale(c.scale);
        owner.component().setFillType(VolumeComponent::all);
        matrix44d toLocal;
        matrix44d toWorld;
        AABB samplingBox;
        MessageCapture capture;
        const auto octree = owner.component().generateVolume(&toLocal, &toWorld, &samplingBox);
        ASSERT_TRUE(octree);
        for (int i = 0; i < 3; ++i) {
            const float half = static_cast<float>(c.scale[i] / 2.0 - 0.05);
            EXPECT_NEAR(samplingBox.max()[i], half + 1e-6f, 1e-7f);
            EXPECT_NEAR(samplingBox.min()[i], -half - 1e-6f, 1e-7f);
        }
        EXPECT_EQ(int(octree->m_rootArea.m_level), c.levels);
        EXPECT_NEAR(octree->m_rootArea.m_worldSize, c.cube, 1e-5f);
        EXPECT_NEAR(octree->m_cellSize, 0.1f, 1e-6f);
        EXPECT_NEAR(octree->m_rootArea.m_worldMin[1], -0.55f, 1e-6f);
        EXPECT_FALSE(capture.contains(QtInfoMsg, "Build Octree"));
        // The volume is the box less half a cell on every side.
        Occupancy occupancy(octree);
        EXPECT_TRUE(occupancy.inside(vec3f(0.05f, 0.35f, 0.05f)));
        EXPECT_FALSE(occupancy.inside(vec3f(0.05f, 0.55f, 0.05f)));
    }
}

TEST(VolumeGeneration, TheOwnersDebugSwitchLogsTheLevelsAndVolumes)
{
    VolumeOwner owner;
    owner.setProperty("consoleDebug", true);
    owner.component().setFillType(VolumeComponent::all);
    MessageCapture capture;
    ASSERT_TRUE(owner.component().generateVolume(nullptr, nullptr, nullptr));
    const std::vector<QString> lines = capture.texts(QtInfoMsg);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Build Octree [Levels 4 (obbAABB-Volume) 0.729")));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" < 4.096 (octreeAABB-Volume)]"))) << lines[0].toStdString();
}

TEST(VolumeGeneration, AnAlignmentPointMovesTheLattice)
{
    VolumeOwner owner;
    owner.setPosition(vec3d(10.0, 0.0, 0.0));
    owner.component().setFillType(VolumeComponent::all);
    auto withoutAlignment = owner.component().generateVolume(nullptr, nullptr, nullptr);
    // Without a peer the lattice passes through the object box minimum plus half a cell.
    for (int i = 0; i < 3; ++i) {
        const double cells = (withoutAlignment->m_rootArea.m_worldMin[i] - (-0.5 + 0.05)) / 0.1;
        EXPECT_NEAR(cells, std::round(cells), 1e-4) << i;
    }

    SeedPoint aligner(nullptr);
    aligner.setPosition(vec3d(10.03, 0.01, -0.04));
    ConnectionSlotInterface::connect_throw(&aligner.alignOutputSlot(), &owner.component().alignmentInputSlot());
    auto aligned = owner.component().generateVolume(nullptr, nullptr, nullptr);
    const vec3d local(0.03, 0.01, -0.04);
    for (int i = 0; i < 3; ++i) {
        const double cells = (aligned->m_rootArea.m_worldMin[i] - local[i]) / 0.1;
        EXPECT_NEAR(cells, std::round(cells), 1e-4) << i;
        // Still less than two cells below the sampling box.
        EXPECT_LT(aligned->m_rootArea.m_worldMin[i], -0.45f);
        EXPECT_GT(aligned->m_rootArea.m_worldMin[i], -0.45f - 0.2f);
    }
}

TEST(VolumeGeneration, ATwoDimensionalOwnerIsOneCellThick)
{
    struct Case
    {
        double phi;
        int flat;
    };
    // Unturned the local z axis is the flat one; turned about x by 90 degrees it points along y.
    for (const Case& c : { Case { 0.0, 2 }, Case { 90.0, 1 } }) {
        VolumeOwner owner;
        owner.dimension = 2;
        owner.setOrientationPHI(c.phi);
        owner.setScale(vec3d(1.0, 1.0, 1.0));
        owner.component().setFillType(VolumeComponent::all);
        AABB samplingBox;
        ASSERT_TRUE(owner.component().generateVolume(nullptr, nullptr, &samplingBox));
        for (int i = 0; i < 3; ++i) {
            const float half = i == c.flat ? 1e-6f : 0.45f + 1e-6f;
            EXPECT_NEAR(samplingBox.max()[i], half, 1e-6f) << c.phi << " axis " << i;
        }
    }
}

TEST(VolumeGeneration, ATwoDimensionalSeedPointFillWithABorderKeepsItsLayer)
{
    VolumeOwner owner;
    owner.dimension = 2;
    owner.setScale(vec3d(2.0, 2.0, 1.0));
    auto solid = cubeSolid(vec3d(0.0, 0.0, 0.0));
    connectSolid(owner, *solid);
    owner.component().setFillType(VolumeComponent::seedpoint);
    owner.component().setSpecifyBorderSize(true);
    owner.component().setBorderSize(0.2);
    SeedPoint seed(nullptr);
    seed.setPosition(vec3d(0.75, 0.75, 0.0));
    ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &owner.component().seedPointInputSlot());
    Occupancy occupancy(owner.component().generateVolume(nullptr, nullptr, nullptr));
    // The one layer, at z = 0: 0.2 away from the solid's face at x = 0.5, up to the box's walls.
    EXPECT_FALSE(occupancy.inside(vec3f(0.65f, 0.05f, 0.0f)));
    EXPECT_TRUE(occupancy.inside(vec3f(0.75f, 0.05f, 0.0f)));
    EXPECT_TRUE(occupancy.inside(vec3f(0.95f, 0.05f, 0.0f)));
    EXPECT_FALSE(occupancy.inside(vec3f(0.75f, 0.05f, 0.1f)));
}

/// A 2 m box at spacing 0.05 with a unit cube solid in its middle.
struct FillScene
{
    FillScene()
        : solid(cubeSolid(vec3d(0.0, 0.0, 0.0)))
    {
        owner.spacing = 0.05;
        owner.setScale(vec3d(2.0, 2.0, 2.0));
        connectSolid(owner, *solid);
    }
    std::shared_ptr<OctreeHermite> generate(VolumeComponent::FillType type)
    {
        owner.component().setFillType(type);
        return owner.component().generateVolume(nullptr, nullptr, nullptr);
    }

    VolumeOwner owner;
    std::unique_ptr<SphRigid> solid;
};

TEST(VolumeGeneration, EachFillTypeMakesItsVolume)
{
    // Lattice points (the lattice passes through -0.975): the cube's middle, 0.075 inside its face, 0.075
    // outside it, the box near its face, beyond the inset box.
    const vec3f probes[] = { vec3f(0.025f, 0.025f, 0.025f), vec3f(0.425f, 0.025f, 0.025f),
        vec3f(0.575f, 0.025f, 0.025f), vec3f(0.875f, 0.025f, 0.025f), vec3f(1.025f, 0.025f, 0.025f) };
    struct Case
    {
        VolumeComponent::FillType type;
        double border;
        bool expected[5];
    };
    const Case cases[] = {
        { VolumeComponent::all, 0.0, { true, true, true, true, false } },
        { VolumeComponent::inside, 0.0, { true, true, false, false, false } },
        // A border of 0.1 keeps the volume 0.1 away from the cube's faces.
        { VolumeComponent::inside, 0.1, { true, false, false, false, false } },
        { VolumeComponent::outside, 0.0, { false, false, true, true, false } },
        { VolumeComponent::outside, 0.1, { false, false, false, true, false } },
        // A shell of 0.1 on both sides of each face.
        { VolumeComponent::inflate_surface, 0.1, { false, true, true, false, false } },
    };
    for (const Case& c : cases) {
        FillScene scene;
        scene.owner.component().setSpecifyBorderSize(c.border != 0.0);
        scene.owner.component().setBorderSize(c.border);
        Occupancy occupancy(scene.generate(c.type));
        for (int p = 0; p < 5; ++p)
            EXPECT_EQ(occupancy.inside(probes[p]), c.expected[p])
                << "fill " << int(c.type) << " border " << c.border << " probe " << p;
    }
}

TEST(VolumeGeneration, ASeedPointFloodsTheRegionItLiesIn)
{
    struct Case
    {
        vec3d seed;
        bool cube;
        bool around;
    };
    for (const Case& c : { Case { vec3d(0.1, 0.0, 0.0), true, false }, Case { vec3d(0.8, 0.8, 0.8), false, true } }) {
        FillScene scene;
        SeedPoint seed(nullptr);
        seed.setPosition(c.seed);
        ConnectionSlotInterface::connect_throw(
            &seed.seedPointOutputSlot(), &scene.owner.component().seedPointInputSlot());
        Occupancy occupancy(scene.generate(VolumeComponent::seedpoint));
        EXPECT_EQ(occupancy.inside(vec3f(0.025f, 0.025f, 0.025f)), c.cube);
        EXPECT_EQ(occupancy.inside(vec3f(0.025f, 0.825f, 0.025f)), c.around);
        EXPECT_EQ(occupancy.inside(vec3f(-0.825f, -0.825f, 0.025f)), c.around);
        EXPECT_FALSE(occupancy.inside(vec3f(0.025f, 1.025f, 0.025f)));
    }
}

TEST(VolumeGeneration, ASeedPointBorderKeepsTheFloodAwayFromSolidsButNotFromTheBox)
{
    for (const double border : { 0.0, 0.1 }) {
        FillScene scene;
        SeedPoint seed(nullptr);
        seed.setPosition(vec3d(0.8, 0.8, 0.8));
        ConnectionSlotInterface::connect_throw(
            &seed.seedPointOutputSlot(), &scene.owner.component().seedPointInputSlot());
        scene.owner.component().setSpecifyBorderSize(true);
        scene.owner.component().setBorderSize(border);
        Occupancy occupancy(scene.generate(VolumeComponent::seedpoint));
        // 0.075 and 0.125 from the cube's face; 0.05 from the inset box's wall.
        EXPECT_EQ(occupancy.inside(vec3f(0.575f, 0.025f, 0.025f)), border == 0.0);
        EXPECT_TRUE(occupancy.inside(vec3f(0.625f, 0.025f, 0.025f)));
        EXPECT_TRUE(occupancy.inside(vec3f(0.925f, 0.025f, 0.025f)));
    }
}

TEST(VolumeGeneration, SeedPointAndProximityFillsHoldTheVolumesOfTheirRegions)
{
    // The 2 m box at spacing 0.05 around a closed unit cube (or a closed cuboid of another size), and around a
    // "Box" solid of the same size, an open tank whose particle mesh has no lid.
    const double pi = std::numbers::pi;
    const double t = 0.1;
    // Everything within 0.1 of the cube's surface: the cube grown by 0.1 (faces, quarter cylinders along the
    // edges, eighth spheres at the corners) less the cube shrunk by 0.1.
    const double shell = 1.0 + 6.0 * t + 3.0 * pi * t * t + 4.0 / 3.0 * pi * t * t * t - std::pow(1.0 - 2.0 * t, 3.0);
    struct Case
    {
        const char* what;
        bool tank;
        vec3d cube; // the closed solid's size
        VolumeComponent::FillType type;
        double border;
        bool seeded;
        vec3d seed;
        double volume;
        double tolerance; // relative
    };
    const double box = std::pow(1.95, 3.0);
    const vec3d unit(1.0, 1.0, 1.0);
    const Case cases[] = {
        { "all: the box inset by half a cell", false, unit, VolumeComponent::all, 0.0, false, vec3d(), box, 1e-4 },
        { "a seed in the cube fills the cube", false, unit, VolumeComponent::seedpoint, 0.0, true, vec3d(0.1, 0.0, 0.0),
            1.0, 0.01 },
        // The flood ends on the inset box, as "all" does, not on the owner's own box half a cell further out.
        { "a seed beside the cube fills the inset box around it", false, unit, VolumeComponent::seedpoint, 0.0, true,
            vec3d(0.8, 0.8, 0.8), box - 1.0, 0.003 },
        // Without seed points the flood starts at the centre unless a solid holds it, and then beside that solid.
        { "without seed points the liquid is built around the cube at the centre", false, unit,
            VolumeComponent::seedpoint, 0.0, false, vec3d(), box - 1.0, 0.003 },
        { "without seed points a plate through the centre has liquid on both sides", false, vec3d(2.4, 2.4, 0.2),
            VolumeComponent::seedpoint, 0.0, false, vec3d(), 1.95 * 1.95 * (1.95 - 0.2), 0.003 },
        { "without seed points a box wholly inside a solid floods from its centre", false, vec3d(2.4, 2.4, 2.4),
            VolumeComponent::seedpoint, 0.0, false, vec3d(), box, 0.003 },
        { "a shell of 0.1 on both sides of the faces", false, unit, VolumeComponent::inflate_surface, t, false, vec3d(),
            shell, 0.02 },
        { "a seed in the open tank leaves through its top and fills the inset box", true, unit,
            VolumeComponent::seedpoint, 0.0, true, vec3d(0.1, 0.0, 0.0), box, 0.003 },
        // An open surface encloses nothing: the centre in the tank stays the seed.
        { "without seed points the open tank's centre floods through its top", true, unit, VolumeComponent::seedpoint,
            0.0, false, vec3d(), box, 0.003 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeOwner owner;
        owner.spacing = 0.05;
        owner.setScale(vec3d(2.0, 2.0, 2.0));
        std::unique_ptr<SphRigid> cube = cubeSolid(vec3d(0.0, 0.0, 0.0));
        cube->setScale(c.cube);
        SphBox tank(nullptr);
        tank.initialize(Constants::InitMode::New);
        connectSolid(owner, c.tank ? static_cast<SphRigid&>(tank) : *cube);
        SeedPoint seed(nullptr);
        if (c.seeded) {
            seed.setPosition(c.seed);
            ConnectionSlotInterface::connect_throw(
                &seed.seedPointOutputSlot(), &owner.component().seedPointInputSlot());
        }
        owner.component().setSpecifyBorderSize(c.border != 0.0);
        owner.component().setBorderSize(c.border);
        owner.component().setFillType(c.type);
        const std::shared_ptr<OctreeHermite> octree = owner.component().generateVolume(nullptr, nullptr, nullptr);
        double volume = 0.0;
        octree->getCenterOfVolumeAccurate(volume);
        EXPECT_NEAR(volume, c.volume, c.tolerance * c.volume);
    }
}

TEST(VolumeGeneration, InactiveSeedPointsAreSkipped)
{
    FillScene scene;
    SeedPoint seed(nullptr);
    seed.setPosition(vec3d(0.8, 0.8, 0.8));
    seed.setBehavior(Node::NodeState::inactive);
    ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &scene.owner.component().seedPointInputSlot());
    // With every seed point inactive there is no seed, not the centre of the box.
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { scene.generate(VolumeComponent::seedpoint); },
        "No start points found to fill the volume. Maybe the seed point lies outside the volume?");
}

TEST(VolumeGeneration, SolidsApartAndMissingSolids)
{
    // A solid whose box does not touch the owner's is ignored.
    FillScene far;
    far.solid->setPosition(vec3d(5.0, 0.0, 0.0));
    EXPECT_TRUE(Occupancy(far.generate(VolumeComponent::outside)).inside(vec3f(0.025f, 0.025f, 0.025f)));

    VolumeOwner alone;
    alone.setScale(vec3d(2.0, 2.0, 2.0));
    alone.component().setFillType(VolumeComponent::inside);
    const auto empty = alone.component().generateVolume(nullptr, nullptr, nullptr);
    EXPECT_FALSE(Occupancy(empty).inside(vec3f(0.05f, 0.05f, 0.05f)));
    double enclosed = -1.0;
    empty->getCenterOfVolumeAccurate(enclosed);
    EXPECT_EQ(enclosed, 0.0);
}

TEST(VolumeGeneration, AReachedBadPointLeavesOneWhitePolylineInTheScaledFrame)
{
    VolumeOwner owner;
    owner.setScale(vec3d(2.0, 2.0, 4.0));
    owner.component().setFillType(VolumeComponent::seedpoint);
    SeedPoint seed(nullptr);
    seed.setPosition(vec3d(-0.6, -0.6, -1.2));
    SeedPoint bad(nullptr);
    bad.setPosition(vec3d(0.6, 0.6, 1.2));
    ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &owner.component().seedPointInputSlot());
    ConnectionSlotInterface::connect_throw(&bad.badPointOutputSlot(), &owner.component().badPointInputSlot());
    auto observer = observe(owner.component().pathLines().dirtyFlag());

    ASSERT_TRUE(owner.component().generateVolume(nullptr, nullptr, nullptr));
    const LineGeometry& lines = owner.component().pathLines();
    const std::size_t n = lines.vertices().size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(lines.indices().size(), 2 * (n - 1));
    for (std::size_t k = 0; k + 1 < lines.indices().size(); k += 2)
        EXPECT_EQ(lines.indices()[k + 1], lines.indices()[k] + 1);
    for (const Color32& colour : lines.colors())
        EXPECT_EQ(colour, Color32(255, 255, 255, 255));
    // Divided by the scale, the path stays within the unit box and ends near the seed and the bad point.
    for (const vec3f& v : lines.vertices())
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(std::abs(v[i]), 0.5f);
    auto near = [](const vec3f& a, const vec3f& b) { return (a - b).length() < 0.1f; };
    const vec3f seedShown(-0.3f, -0.3f, -0.3f);
    const vec3f badShown(0.3f, 0.3f, 0.3f);
    EXPECT_TRUE(near(lines.vertices().front(), badShown) || near(lines.vertices().back(), badShown));
    EXPECT_TRUE(near(lines.vertices().front(), seedShown) || near(lines.vertices().back(), seedShown));
    EXPECT_EQ(lines.lineWidth(), 2.0f);
    EXPECT_TRUE(isObserverDirty(observer));

    // The next generation starts without the old path.
    ConnectionSlotInterface::disconnect(&bad.badPointOutputSlot(), &owner.component().badPointInputSlot());
    ASSERT_TRUE(owner.component().generateVolume(nullptr, nullptr, nullptr));
    EXPECT_TRUE(lines.isEmpty());
}

/// A scene at 25 frames per second with an owner box [-1, 1]³ and a solid keyed to pass its middle at 0.4 s.
struct TimedScene
{
    TimedScene()
        : solid(cubeSolid(vec3d(5.0, 0.0, 0.0)))
    {
        scene.sceneState().m_simulationFrameMapper.setEntries({ FrameMapper::Entry { 0.0, 0.0, 25.0 } });
        owner.setScene(&scene);
        solid->setScene(&scene);
        owner.setScale(vec3d(2.0, 2.0, 2.0));
        owner.component().setFillType(VolumeComponent::inside);
        owner.component().setVolumeGenerationFrame(10);
        connectSolid(owner, *solid);
        solid->initializeProperties();
        auto keys
            = KeyframeManager::getOrCreateKeyframes(solid.get())->getOrCreateKeySequence(solid.get(), "positionX");
        keys->setSmoothed(false);
        keys->createKeyframe(0.0, QVariant(5.0));
        keys->createKeyframe(0.4, QVariant(0.0));
        keys->createKeyframe(0.8, QVariant(5.0));
        SceneState& state = scene.sceneState();
        state.m_time = 0.08;
        state.m_previousTime = 0.04;
        state.m_timeValid = true;
        solid->updateProperties();
    }

    Scene scene;
    VolumeOwner owner;
    std::unique_ptr<SphRigid> solid;
};

TEST(VolumeGeneration, TheSceneStandsAtTheGenerationFrameAndComesBack)
{
    TimedScene s;
    const double before = s.solid->position()[0];
    EXPECT_NEAR(before, 4.0, 1e-9);
    const auto octree = s.owner.component().generateVolume(nullptr, nullptr, nullptr);
    // At 0.4 s the solid stands in the middle of the box, so the inside is there.
    EXPECT_TRUE(Occupancy(octree).inside(vec3f(0.05f, 0.05f, 0.05f)));
    EXPECT_EQ(s.scene.sceneState().m_time, 0.08);
    EXPECT_EQ(s.scene.sceneState().m_previousTime, 0.4);
    EXPECT_EQ(s.solid->position()[0], before);

    // An owner that declines the frame generates at the current time, where the solid is outside the box.
    VolumeOwner declining(false);
    declining.setScene(&s.scene);
    declining.setScale(vec3d(2.0, 2.0, 2.0));
    declining.component().setFillType(VolumeComponent::inside);
    declining.component().setVolumeGenerationFrame(10);
    connectSolid(declining, *s.solid);
    EXPECT_FALSE(
        Occupancy(declining.component().generateVolume(nullptr, nullptr, nullptr)).inside(vec3f(0.05f, 0.05f, 0.05f)));
    EXPECT_EQ(s.scene.sceneState().m_time, 0.08);
}

TEST(VolumeGeneration, TransformParentsOfTheSolidsAreEvaluatedAtTheFrameToo)
{
    TimedScene s;
    // The keys move a parent now; the solid sits at its parent's origin.
    KeyframeManager::keyframes(s.solid.get())->getKeySequence(QStringLiteral("positionX"))->removeAllKeyframes(false);
    s.solid->setPosition(vec3d(0.0, 0.0, 0.0));
    Spatial parent;
    parent.setScene(&s.scene);
    parent.initializeProperties();
    auto keys = KeyframeManager::getOrCreateKeyframes(&parent)->getOrCreateKeySequence(&parent, "positionX");
    keys->setSmoothed(false);
    keys->createKeyframe(0.0, QVariant(5.0));
    keys->createKeyframe(0.4, QVariant(0.0));
    keys->createKeyframe(0.8, QVariant(5.0));
    parent.updateProperties();
    ConnectionSlotInterface::connect_throw(&parent.transformOutputSlot(), &s.solid->transformInputSlot());
    EXPECT_NEAR(s.solid->globalPosition()[0], 4.0, 1e-9);

    EXPECT_TRUE(
        Occupancy(s.owner.component().generateVolume(nullptr, nullptr, nullptr)).inside(vec3f(0.05f, 0.05f, 0.05f)));
    EXPECT_NEAR(s.solid->globalPosition()[0], 4.0, 1e-9);
}

TEST(VolumeGeneration, TheFloodedVolumeIsToldToTheOwnerBeforeTheOctreeAndARefusalStopsIt)
{
    // Around a unit cube in a 2 m box the flood reaches the box less the cube; the owner hears that volume
    // before any octree cell exists, so that it can refuse a flood that holds more than it allows.
    VolumeOwner owner;
    owner.setScale(vec3d(2.0, 2.0, 2.0));
    std::unique_ptr<SphRigid> cube = cubeSolid(vec3d(0.0, 0.0, 0.0));
    connectSolid(owner, *cube);
    owner.component().setFillType(VolumeComponent::seedpoint);
    std::vector<double> told;
    owner.onFlood = [&told](double volume) { told.push_back(volume); };
    const std::shared_ptr<OctreeHermite> octree = owner.component().generateVolume(nullptr, nullptr, nullptr);
    double enclosed = 0.0;
    octree->getCenterOfVolumeAccurate(enclosed);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NEAR(told[0], enclosed, 0.03 * enclosed);
    // The box sampled half a cell (0.05) inside its faces, less the cube.
    EXPECT_NEAR(told[0], 1.9 * 1.9 * 1.9 - 1.0, 0.03 * (1.9 * 1.9 * 1.9 - 1.0));

    owner.onFlood = [](double) { throw std::length_error("refused"); };
    EXPECT_THROW(owner.component().generateVolume(nullptr, nullptr, nullptr), std::length_error);
}

TEST(VolumeGeneration, AFailedFloodRestoresTimeAndProperties)
{
    TimedScene s;
    s.owner.component().setFillType(VolumeComponent::seedpoint);
    SeedPoint seed(nullptr);
    seed.setPosition(vec3d(3.0, 0.0, 0.0));
    ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &s.owner.component().seedPointInputSlot());
    const double before = s.solid->position()[0];
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { s.owner.component().generateVolume(nullptr, nullptr, nullptr); },
        "No start points found to fill the volume. Maybe the seed point lies outside the volume?");
    EXPECT_EQ(s.scene.sceneState().m_time, 0.08);
    EXPECT_EQ(s.solid->position()[0], before);
}

TEST(VolumeGeneration, ASpacingThatCannotMakeALatticeIsRefused)
{
    for (const double spacing : { 0.0, -0.1, std::nan("") }) {
        VolumeOwner owner;
        owner.setObjectName(QStringLiteral("Box"));
        owner.spacing = spacing;
        owner.component().setFillType(VolumeComponent::all);
        Merix::Test::expectCriticalThrow<std::runtime_error>(
            [&] { owner.component().generateVolume(nullptr, nullptr, nullptr); },
            "Box: The volume grid spacing must be positive to generate a volume.");
    }
    // 10⁶ cells along x need more levels than an octree has.
    VolumeOwner huge;
    huge.setObjectName(QStringLiteral("Box"));
    huge.spacing = 1e-4;
    huge.setScale(vec3d(100.0, 1.0, 1.0));
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { huge.component().generateVolume(nullptr, nullptr, nullptr); },
        "Box: The volume is too large for its grid spacing to generate a volume.");
}

TEST(DefaultVolumeComponentOwner, RegeneratesItsVolumeAndItsSurfaceMesh)
{
    FillScene scene;
    scene.owner.component().setFillType(VolumeComponent::inside);
    auto observer = observe(const_cast<IndexedTriMesh&>(scene.owner.volumeSurfaceMesh()).getDirtyFlag());
    scene.owner.regenerateDiscretizedVolume();
    ASSERT_TRUE(scene.owner.discretizedVolume());
    const IndexedTriMesh& mesh = scene.owner.volumeSurfaceMesh();
    ASSERT_GT(mesh.getNumTriangles(), 0u);
    const AABB box = mesh.calculateAABB();
    EXPECT_NEAR(box.max()[0], 0.5f, 0.05f);
    EXPECT_NEAR(box.min()[2], -0.5f, 0.05f);
    EXPECT_TRUE(isObserverDirty(observer));

    // Without a volume the mesh is emptied, and still marked.
    scene.owner.dropVolume();
    scene.owner.updateVolumeSurfaceMesh();
    EXPECT_EQ(mesh.getNumTriangles(), 0u);
    EXPECT_EQ(mesh.getNumVertices(), 0u);
    EXPECT_TRUE(isObserverDirty(observer));
}

TEST(VolumeSource, AnswersTheComponentWithoutAGenerationFrame)
{
    VolumeSource source(nullptr);
    source.initializeProperties();
    EXPECT_EQ(source.getVolumeComponent(), &source.volumeComponent());
    EXPECT_EQ(source.propertyMetaInfo(QStringLiteral("volumeGenerationFrame")), nullptr);
    ASSERT_NE(source.propertyMetaInfo(QStringLiteral("borderSize")), nullptr);
    source.setProperty("fillType", QVariant::fromValue(VolumeComponent::outside));
    EXPECT_EQ(source.volumeComponent().fillType(), VolumeComponent::outside);
}

} // namespace VolumeComponentTest

#include "volume_component_test.moc"
