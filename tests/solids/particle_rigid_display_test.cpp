// The display side of a boundary-particle solid: when its particle colours are due, the uniform colouring, the
// particle normals from the closest mesh triangle and the drawn mesh normals.

#include "common/expect_critical.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/math/vec.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::CubeSolid;
using Merix::Test::expectCriticalThrow;
using Merix::Test::SolidScene;

namespace {

/// The colours of the particles of `cell`.
std::vector<Color32> colorsOf(RigidParticleSubsampling* cell)
{
    const Color32* colors = cell->particles()->getTypedBuffer<Color32>("Color")->typedData();
    return std::vector<Color32>(colors, colors + cell->getNumParticles());
}

/// Places `positions` in the single cell with an "objectSpaceNormal" column filled with `initial`.
RigidParticleSubsampling* placeParticles(
    ParticleRigid& solid, const std::vector<vec3f>& positions, const vec3f& initial = vec3f(7.0f, 7.0f, 7.0f))
{
    RigidParticleSubsampling* cell = solid.singularSubsampling(true);
    BufferSet& particles = *cell->particles();
    particles.resize(positions.size());
    if (!particles.findBuffer("objectSpaceNormal"))
        particles.addUniqueBuffer<vec3f>("objectSpaceNormal", true);
    vec3f* local = particles.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    vec3f* normals = particles.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        local[i] = positions[i];
        normals[i] = initial;
    }
    return cell;
}

std::vector<vec3f> normalsOf(RigidParticleSubsampling* cell)
{
    const vec3f* normals = cell->particles()->getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
    return std::vector<vec3f>(normals, normals + cell->getNumParticles());
}

} // namespace

TEST(ParticleRigidColoring, ChangesThatMarkTheParticleColours)
{
    SolidScene scene;
    CubeSolid* solid = scene.add();
    EXPECT_EQ(solid->coloring(), ParticleRigid::None);
    EXPECT_FALSE(solid->m_colorsOutdated);
    const ColorMapper& map = solid->getColorMapper();
    EXPECT_EQ(map.interpolateColor(0.0), Color32(0, 0, 255, 255));
    EXPECT_EQ(map.interpolateColor(0.5), Color32(0, 255, 0, 255));
    EXPECT_EQ(map.interpolateColor(1.0), Color32(255, 0, 0, 255));

    // (what is written, whether the colours are due afterwards), from a clear mark each time.
    struct Case
    {
        const char* property;
        QVariant value;
        bool marks;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        { "automaticRange", true, false }, // unchanged
        { "automaticRange", false, true },
        { "minColoringRange", 0.0, false }, // the key's value
        { "minColoringRange", 0.25, true },
        { "maxColoringRange", nan, true },
        { "maxColoringRange", nan, true }, // a NaN equals nothing
        { "minRangeColor", QVariant::fromValue(Color32(0, 0, 255, 255)), true }, // colours always mark
        { "coloringExponent", 1.0, false },
        { "coloringExponent", 2.0, true },
        { "coloring", QVariant::fromValue(ParticleRigid::None), false },
        { "coloring", QVariant::fromValue(ParticleRigid::VelocityBased), true },
        { "showParticles", true, true },
        { "showParticles", false, false }, // hidden, and the mesh takes no colours
        { "color", QVariant::fromValue(solid->color()), false },
        { "color", QVariant::fromValue(Color32(1, 2, 3, 4)), true },
    };
    for (const Case& c : cases) {
        solid->m_colorsOutdated = false;
        solid->setProperty(c.property, c.value);
        EXPECT_EQ(solid->m_colorsOutdated, c.marks) << c.property << " " << c.value.toString().toStdString();
    }
    EXPECT_DOUBLE_EQ(solid->minColoringRange(), 0.25);
    for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
        EXPECT_TRUE(solid->propertyMetaInfo(QString::fromLatin1(name))->m_Writable) << name;
}

TEST(ParticleRigidColoring, UniformColourIsTheSolidsOwnOpaque)
{
    for (const bool lazy : { false, true }) {
        SphRigid solid;
        solid.setAllowLazySampling(lazy);
        RigidParticleSubsampling* first = solid.getSubsampling(0);
        first->particles()->resize(2500);
        RigidParticleSubsampling* second = solid.createSubsampling();
        second->particles()->resize(3);
        solid.setColor(Color32(10, 20, 30, 0));

        solid.colorizeParticles();
        EXPECT_EQ(colorsOf(first).front(), Color32(0, 0, 0, 0)) << "hidden particles are not coloured";

        solid.setShowParticles(true);
        solid.colorizeParticles();
        for (const Color32& c : colorsOf(first))
            ASSERT_EQ(c, Color32(10, 20, 30, 255)) << lazy;
        // Without lazy sampling only the single cell's particles are exposed.
        EXPECT_EQ(colorsOf(second).back(), lazy ? Color32(10, 20, 30, 255) : Color32(0, 0, 0, 0)) << lazy;
    }
    SphRigid none;
    none.setAllowLazySampling(false);
    none.setShowParticles(true);
    none.colorizeParticles();
    EXPECT_EQ(none.getNumParticleChunks(), 0u);
}

TEST(ParticleRigidNormals, EachParticleTakesTheNormalOfItsClosestFace)
{
    CubeSolid cube;
    cube.setSpacing(0.05);
    RigidParticleSubsampling* cell = placeParticles(cube,
        {
            { 0.5f, 0.1f, -0.2f }, // on the +x face
            { -0.49f, 0.0f, 0.1f }, // just inside the −x face
            { 0.0f, 0.52f, 0.0f }, // just outside the +y face
            { 0.1f, -0.2f, -0.5f }, // on the −z face
            { 0.0f, 0.0f, 0.0f }, // the centre, farther than a spacing from every face
        });
    cube.computeParticleNormals(0);
    const std::vector<vec3f> expected
        = { { 1, 0, 0 }, { -1, 0, 0 }, { 0, 1, 0 }, { 0, 0, -1 }, vec3f(7.0f, 7.0f, 7.0f) };
    EXPECT_EQ(normalsOf(cell), expected);

    // The mesh is scaled, not moved or turned: at scale 2 the +x face lies at x = 1.
    cube.setScale(vec3d(2.0, 2.0, 2.0));
    cube.setPosition(vec3d(5.0, 0.0, 0.0));
    cell = placeParticles(cube, { { 1.0f, 0.1f, 0.0f }, { 0.5f, 0.1f, 0.0f } });
    cube.computeParticleNormals(0);
    EXPECT_EQ(normalsOf(cell), (std::vector<vec3f> { { 1, 0, 0 }, { 7, 7, 7 } }));
}

TEST(ParticleRigidNormals, OnlyParticlesFromTheFirstIndexOnAreComputed)
{
    CubeSolid cube;
    RigidParticleSubsampling* cell = placeParticles(cube, { { 0.5f, 0.0f, 0.0f }, { 0.5f, 0.1f, 0.0f } });
    cube.computeParticleNormals(1);
    EXPECT_EQ(normalsOf(cell), (std::vector<vec3f> { { 7, 7, 7 }, { 1, 0, 0 } }));
    cube.computeParticleNormals(2);
    EXPECT_EQ(normalsOf(cell), (std::vector<vec3f> { { 7, 7, 7 }, { 1, 0, 0 } })) << "no chunk is visited";
}

TEST(ParticleRigidNormals, AMissingNormalColumnIsRefusedBeforeAnyWork)
{
    CubeSolid cube;
    RigidParticleSubsampling* cell = cube.singularSubsampling(true);
    cell->particles()->resize(3000);
    expectCriticalThrow<std::invalid_argument>(
        [&cube] { cube.computeParticleNormals(0); }, "Buffer objectSpaceNormal does not exist!");
}

TEST(ParticleRigidNormals, DrawnArrowsAreATenthOverTheScaleAndSkipFacesWithoutDirection)
{
    CubeSolid cube;
    cube.setScale(vec3d(2.0, 2.0, 2.0));
    std::vector<GeometryProvider*> drawables;
    cube.getDrawables(drawables);
    EXPECT_EQ(drawables.size(), 1u) << "normals hidden: the mesh only";

    cube.setDrawSurfaceNormals(true);
    drawables.clear();
    cube.getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 3u);
    EXPECT_EQ(drawables[1], &cube.faceNormalLines());
    EXPECT_EQ(drawables[2], &cube.vertexNormalLines());
    const LineGeometry& faces = cube.faceNormalLines();
    ASSERT_EQ(faces.indices().size(), 12u * 8u) << "one arrow of four lines per triangle";
    const float expectedLength = 0.1f / std::sqrt(12.0f);
    for (std::size_t k = 0; k < faces.vertices().size(); k += 5)
        EXPECT_NEAR((faces.vertices()[k + 1] - faces.vertices()[k]).length(), expectedLength, 1e-6f);
    EXPECT_EQ(faces.colors().front(), Color32(255, 0, 255, 255));
    EXPECT_EQ(cube.vertexNormalLines().indices().size(), 36u * 8u) << "one arrow per triangle corner";
    EXPECT_EQ(cube.vertexNormalLines().colors().front(), Color32(255, 255, 0, 255));

    // A collapsed triangle and a corner without a normal draw nothing (and do not fail).
    IndexedTriMesh mesh = cube.triangleMesh();
    mesh.getTriangles().push_back(TriangleIndexed(0, 0, 0));
    mesh.getNormals()[1] = vec3f(0.0f, 0.0f, 0.0f);
    std::size_t cornersOfVertex1 = 0;
    for (const TriangleIndexed& t : mesh.getTriangles())
        cornersOfVertex1 += (t.first == 1) + (t.second == 1) + (t.third == 1);
    cube.setTriMesh(mesh);
    cube.getDrawables(drawables);
    EXPECT_EQ(cube.faceNormalLines().indices().size(), 12u * 8u);
    EXPECT_EQ(cube.vertexNormalLines().indices().size(), (36u + 3u - cornersOfVertex1) * 8u);
}
