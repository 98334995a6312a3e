// A liquid particle squeezed between the faces of two solids leaves the gap along it (SolidGap::keepBetween): where
// the shorter face ends within view it is set down past that end, measured from where the faces were read; in a
// gap that holds a layer but not two, one the step carried past a face goes back between the faces. The faces are
// read from the samples on the particle's side (SolidGap::between): beside a cube's edge pressed on a wall, the
// face the cube's nearest samples lie on.

#include "core/solvers/solid_gap.h"

#include "sph_engine_support.h"
#include "stored_lists_liquid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace SolidGapTest {

using namespace Merix;
using Math::vec3f;

constexpr float kSpacing = 0.025f;

/// A gap half a spacing wide across x (the first solid's face at x = 0, the second's at half a spacing), read with
/// the particle at the origin: the first face ends 0.4 spacing up the gap, the second goes on.
Core::SolidGap::Faces squeezedGap()
{
    Core::SolidGap::Faces faces;
    faces.normal = vec3f(1.0f, 0.0f, 0.0f);
    faces.low = 0.0f;
    faces.high = 0.5f * kSpacing;
    faces.lowVelocity = vec3f(1.0f, 0.0f, 0.0f);
    faces.highVelocity = vec3f(0.0f, 0.0f, 0.0f);
    faces.out = vec3f(0.0f, 1.0f, 0.0f);
    faces.start = 0.0f;
    faces.lowReach = 0.4f * kSpacing;
    faces.highReach = 2.0f * kSpacing;
    faces.view = 2.0f * kSpacing;
    return faces;
}

TEST(SolidGap, aParticleLetOutPastTheShorterFaceLandsHalfASpacingBeyondItsEnd)
{
    struct Case
    {
        const char* what;
        /// Where the shorter face ends and where the step put the particle along the gap, in spacings from where
        /// the faces were read.
        float end;
        float stepped;
        float expected;
    };
    // The end lies 0.4 spacing up: half a spacing past it is 0.9, wherever the step left the particle short of
    // that (the step that drives the liquid into a closing gap also carries it back down along it, towards the
    // corner where the shorter face turns); one the step carried further out stays where it is. One read 0.6
    // spacing past the end already (below a cube's lower edge in front of a wall, over a tank's floor) goes no
    // further than half a spacing past it, not half a spacing on from where it was read.
    for (const Case& c :
        { Case { "carried back along the gap", 0.4f, -0.4f, 0.9f }, Case { "not moved", 0.4f, 0.0f, 0.9f },
            Case { "carried out beyond", 0.4f, 1.2f, 1.2f }, Case { "read past the end, not moved", -0.6f, 0.0f, 0.0f },
            Case { "read past the end, carried back", -0.6f, -0.4f, -0.1f } }) {
        SCOPED_TRACE(c.what);
        Core::SolidGap::Faces faces = squeezedGap();
        faces.lowReach = c.end * kSpacing;
        vec3f p(0.3f * kSpacing, c.stepped * kSpacing, 0.1f * kSpacing);
        vec3f v(2.0f, -4.0f, 0.5f);
        ASSERT_TRUE(Core::SolidGap::keepBetween(faces, kSpacing, 0.5f * kSpacing, p, v));
        EXPECT_NEAR(p[1] / kSpacing, c.expected, 1e-5f);
        // Half a spacing in front of the face that goes on, moving with it; along the gap's end it keeps its place.
        EXPECT_NEAR(p[0] / kSpacing, 0.0f, 1e-5f);
        EXPECT_NEAR(p[2] / kSpacing, 0.1f, 1e-5f);
        EXPECT_EQ(v, faces.highVelocity);
    }
}

TEST(SolidGap, inAGapOfOneLayerAParticleCarriedPastAFaceGoesBackBetweenTheFaces)
{
    struct Case
    {
        const char* what;
        /// The gap's width and where the step put the particle across it, in spacings from the first face.
        float width;
        float stepped;
        bool moved;
    };
    // Between 0.75 and one spacing the gap holds a layer and the pressure keeps it, but not against a step that
    // carried a particle past a face's samples within it (the liquid driven into a closing gap at 4.5 m/s, 0.45
    // spacing a step; a cube's bottom one spacing over a floor), or to within a quarter spacing of them moving on
    // towards them (shot across the layer under a cube at 5-6 m/s); a wider gap is the liquid's own whatever the step
    // did. The particle moves at 4.5 m/s towards the second face.
    for (const Case& c : { Case { "past the second face", 0.8f, 0.9f, true },
             Case { "past the first face", 0.8f, -0.1f, true }, Case { "between the faces", 0.8f, 0.4f, false },
             Case { "within a quarter spacing of the second face, towards it", 0.8f, 0.7f, true },
             Case { "within a quarter spacing of the first face, away from it", 0.8f, 0.1f, false },
             Case { "past the first face of a gap of one spacing", 1.0f, -0.1f, true },
             Case { "past a face of a gap of two layers", 1.2f, 1.3f, false } }) {
        SCOPED_TRACE(c.what);
        Core::SolidGap::Faces faces = squeezedGap();
        faces.high = c.width * kSpacing;
        const vec3f before(c.stepped * kSpacing, 0.2f * kSpacing, 0.1f * kSpacing);
        vec3f p = before;
        vec3f v(4.5f, -1.0f, 0.5f);
        EXPECT_EQ(Core::SolidGap::keepBetween(faces, kSpacing, 0.5f * kSpacing, p, v), c.moved);
        if (!c.moved) {
            EXPECT_EQ(p, before);
            continue;
        }
        // On the gap's middle plane, its speed across the faces' mean; along the gap it keeps its place and speed.
        EXPECT_NEAR(p[0] / kSpacing, 0.5f * c.width, 1e-5f);
        EXPECT_NEAR(p[1] / kSpacing, 0.2f, 1e-5f);
        EXPECT_NEAR(p[2] / kSpacing, 0.1f, 1e-5f);
        EXPECT_FLOAT_EQ(v[0], 0.5f);
        EXPECT_FLOAT_EQ(v[1], -1.0f);
        EXPECT_FLOAT_EQ(v[2], 0.5f);
    }
}

/// Samples at half the liquid's spacing, laid out as a cuboid's and a Box's are (each face's lattice a quarter
/// spacing in from its edges): a wall in the plane x = `wallX` over y, z in [-2, 2] spacings, and a cube in x <= 0
/// whose face on the wall lies in x = 0, its side face in y = -0.29 spacing (the face's samples from y = -0.04 on,
/// the side face's from x = -0.25 in).
struct EdgeOnWall
{
    static std::vector<vec3f> wall(float wallX)
    {
        std::vector<vec3f> points;
        for (int j = -4; j <= 4; ++j)
            for (int k = -4; k <= 4; ++k)
                points.emplace_back(wallX, (0.5f * j + 0.1f) * kSpacing, 0.5f * k * kSpacing);
        return points;
    }
    static std::vector<vec3f> cube()
    {
        std::vector<vec3f> points;
        for (int k = -4; k <= 4; ++k) {
            const float z = (0.5f * k + 0.21f) * kSpacing;
            for (int j = 0; j < 5; ++j)
                points.emplace_back(0.0f, (0.5f * j - 0.04f) * kSpacing, z);
            for (int i = 0; i < 4; ++i)
                points.emplace_back((-0.5f * i - 0.25f) * kSpacing, -0.29f * kSpacing, z);
        }
        return points;
    }
};

/// The rigid groups of a particle at `p` listing every sample of `cells` within `radius`.
Core::ExternalNeighborInfo listed(
    const vec3f& p, const std::vector<const Core::RigidParticleSubsampling*>& cells, float radius)
{
    Core::ExternalNeighborInfo external = Core::kEmptyExternalNeighborInfo;
    for (const Core::RigidParticleSubsampling* cell : cells) {
        external.openGroup(cell, true);
        const vec3f* x = cell->positionRef().data();
        for (std::size_t k = 0; k < cell->particlesConst()->numItems(); ++k)
            if ((x[k] - p).length() < radius)
                external.append(static_cast<std::uint32_t>(k));
    }
    Core::NeighborIndices own {};
    own.finalizeNeighbors(&external);
    return external;
}

/// A solid and its samples turned `degrees` about the vertical through the origin, the solid's own orientation with
/// them (a tank placed turned in a scene): `turned` and `back` take a point or a direction there and back.
struct Turn
{
    Turn(Merix::Test::StoredLists::Plate& plate, double degrees)
    {
        const std::size_t n = plate.cell->particlesConst()->numItems();
        const vec3f* placed = plate.cell->positionRef().data();
        const std::vector<vec3f> points(placed, placed + n);
        plate.solid.setOrientation(Math::eulerd(0.0, 0.0, degrees));
        plate.solid.updateWorldTransform();
        q = plate.solid.storedGlobalOrientation();
        vec3f* x = plate.cell->particles()->getTypedBuffer<vec3f>("Position")->typedData();
        for (std::size_t k = 0; k < n; ++k)
            x[k] = turned(points[k]);
    }
    static vec3f by(const Math::quatd& r, const vec3f& x)
    {
        const Math::vec3d y = r.rotatedVector(Math::vec3d(x[0], x[1], x[2]));
        return vec3f(static_cast<float>(y[0]), static_cast<float>(y[1]), static_cast<float>(y[2]));
    }
    vec3f turned(const vec3f& x) const { return by(q, x); }
    vec3f back(const vec3f& x) const { return by(q.conjugated(), x); }
    Math::quatd q;
};

/// Whether a particle at `p` (in spacings) that lists the samples of two solids (`first` and `second`, in metres)
/// within two spacings reads a gap between them, both solids and the particle turned `degrees` about the vertical;
/// its faces then, in metres, the normal and the way out turned back.
bool readsBetween(const vec3f& p, const std::vector<vec3f>& first, const std::vector<vec3f>& second,
    Core::SolidGap::Faces& faces, double degrees = 0.0)
{
    const Merix::Test::NeighborPoolScope pools;
    Merix::Test::StoredLists::Plate firstPlate(0.5 * kSpacing, first);
    Merix::Test::StoredLists::Plate secondPlate(0.5 * kSpacing, second);
    const Turn turn(firstPlate, degrees);
    const Turn secondTurn(secondPlate, degrees);
    const vec3f at = turn.turned(p * kSpacing);
    const float radius = 2.0f * kSpacing;
    const Core::ExternalNeighborInfo external = listed(at, { firstPlate.cell, secondPlate.cell }, radius);
    const bool between = Core::SolidGap::between(at, external, radius, kSpacing, faces);
    // Places along the normal and the way out are the same seen from the turned frame.
    faces.normal = turn.back(faces.normal);
    faces.out = turn.back(faces.out);
    return between;
}

TEST(SolidGap, aParticleBesideACubesEdgePressedOnAWallLiesBetweenTheFacesOnItsSide)
{
    struct Case
    {
        const char* what;
        /// The wall's plane and the particle's place, in spacings.
        float wallX;
        vec3f p;
        bool between;
    };
    // Pressed on the wall, a particle on their shared plane 0.29 spacing inside the cube's side edge lies between
    // the cube's face and the wall's; the cube's samples near it (its face and its side face) fit no plane, and
    // were read so before, when the density step deleted it as stuck. One beside the side face, past the edge, lies
    // in the corner the two solids make, not between two faces, and a gap open across the face is read as ever.
    for (const Case& c : { Case { "pressed, on the faces' plane inside the edge", 0.0f, vec3f(0.0f, 0.0f, 0.0f), true },
             Case { "pressed, in the corner of the side face and the wall", 0.0f, vec3f(-0.5f, -0.7f, 0.0f), false },
             Case { "half a spacing apart, inside the edge", 0.5f, vec3f(0.25f, 0.5f, 0.0f), true } }) {
        SCOPED_TRACE(c.what);
        Core::SolidGap::Faces faces;
        const bool between = readsBetween(c.p, EdgeOnWall::wall(c.wallX * kSpacing), EdgeOnWall::cube(), faces);
        EXPECT_EQ(between, c.between);
        if (!between || !c.between)
            continue;
        // Across the faces, and out towards the cube's side edge, the nearest end.
        EXPECT_GT(std::abs(faces.normal[0]), 0.999f);
        EXPECT_LT(faces.out[1], -0.7f);
        EXPECT_NEAR(faces.low / kSpacing, faces.normal[0] > 0.0f ? 0.0f : -c.wallX, 1e-4f);
    }
}

/// Samples at half the liquid's spacing of a tank's corner and a cube over it, laid out as a Box's and a cuboid's
/// are (each face's lattice a quarter spacing in from its edges), in spacings: the tank's floor in z = 0 and its
/// wall in x = 0; the cube's bottom one spacing over the floor, its face towards the wall in x = `face` and its
/// side face in y = `side`.
struct CubeOverCorner
{
    static std::vector<vec3f> tank() { return Merix::Test::StoredLists::tankCornerSamples(10, 8, 8, kSpacing); }
    static std::vector<vec3f> cube(float face, float side)
    {
        std::vector<vec3f> points;
        for (int i = 0; i < 8; ++i) {
            const float x = face - 0.5f * i - 0.25f;
            for (int j = 0; j < 16; ++j)
                points.push_back(vec3f(x, side - 0.5f * j - 0.25f, 1.0f) * kSpacing);
            for (int k = 0; k < 6; ++k)
                points.push_back(vec3f(x, side, 0.5f * k + 1.25f) * kSpacing);
        }
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 6; ++k)
                points.push_back(vec3f(face, side - 0.5f * j - 0.25f, 0.5f * k + 1.25f) * kSpacing);
        return points;
    }
};

TEST(SolidGap, underACubesLowerEdgeOverATanksCornerTheGapIsReadBetweenTheFacesOfEachSolid)
{
    struct Case
    {
        const char* what;
        /// The cube's face towards the wall and its side face, and the particle's place, in spacings.
        float face;
        float side;
        vec3f p;
        bool between;
        /// The gap's axis and its faces' places along it, in spacings.
        int axis;
        float low;
        float high;
    };
    // Neither solid fits a plane near these particles (the tank's wall over its floor, the cube's face over its
    // bottom), and every sample of each within a spacing of the line across was counted, the tank's wall and floor
    // alike, so no gap was seen and the liquid driven down the closing gap at 4-5 m/s went through the floor.
    // Read by each solid's slab through its nearest sample, the first lies between the floor and the cube's bottom
    // (a gap of one layer), the second between the wall and the cube's face extended below its lower edge (0.7
    // spacing). Beside the cube's side face no face of the tank lies across it: the slab along y through the tank's
    // nearest sample holds a section through its wall and floor, not a face.
    for (const Case& c : { Case { "in front of the lower edge, over the floor", -0.602f, 3.0f,
                               vec3f(-0.477f, -0.316f, 0.369f), true, 2, 0.0f, 1.0f },
             Case { "below the lower edge, beside the wall", -0.701f, 3.0f, vec3f(-0.204f, -0.608f, 0.675f), true, 0,
                 -0.701f, 0.0f },
             Case { "beside the side face, over the corner", -0.6f, 0.0f, vec3f(-0.3f, 0.44f, 0.5f), false, 0, 0.0f,
                 0.0f } }) {
        // A tank turned about the vertical with the cube in it (its walls off the world's axes) reads the same.
        for (const double turn : { 0.0, 30.0, 45.0 }) {
            SCOPED_TRACE(std::string(c.what) + ", turned " + std::to_string(turn));
            Core::SolidGap::Faces faces;
            const bool between = readsBetween(
                c.p, CubeOverCorner::tank(), CubeOverCorner::cube(c.face, c.side), faces, turn);
            EXPECT_EQ(between, c.between);
            if (!between || !c.between)
                continue;
            EXPECT_GT(std::abs(faces.normal[c.axis]), 0.999f);
            const float sign = faces.normal[c.axis] > 0.0f ? 1.0f : -1.0f;
            EXPECT_NEAR(std::min(sign * faces.low, sign * faces.high) / kSpacing, c.low, 1e-3f);
            EXPECT_NEAR(std::max(sign * faces.low, sign * faces.high) / kSpacing, c.high, 1e-3f);
            EXPECT_TRUE(faces.sided);
        }
    }
}

/// Samples at half the liquid's spacing of an open tank's corner at its top, in spacings: walls in x = 0 and y = 0
/// (the tank in x, y < 0), their top rows in z = 0.
std::vector<vec3f> openCorner()
{
    std::vector<vec3f> points;
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) {
            points.push_back(vec3f(0.0f, -0.5f * j - 0.25f, -0.5f * k) * kSpacing);
            points.push_back(vec3f(-0.5f * j - 0.25f, 0.0f, -0.5f * k) * kSpacing);
        }
    return points;
}

/// SolidGap::keepInFront on a step from `before` (in spacings) that ended at `p` with velocity `v` beside the tank of
/// the cube over the corner, or the open corner, the tank and the step turned `degrees` about the vertical: its
/// answer, `p` and `v` set as it leaves them (`p` in metres), turned back.
bool keptInFrontOfTank(const vec3f& before, bool fast, bool openTop, vec3f& p, vec3f& v, double degrees = 0.0)
{
    const Merix::Test::NeighborPoolScope pools;
    Merix::Test::StoredLists::Plate tankPlate(0.5 * kSpacing, openTop ? openCorner() : CubeOverCorner::tank());
    const Turn turn(tankPlate, degrees);
    const float radius = 2.0f * kSpacing;
    const vec3f from = turn.turned(before * kSpacing);
    const Core::ExternalNeighborInfo external = listed(from, { tankPlate.cell }, radius);
    p = turn.turned(p);
    v = turn.turned(v);
    const bool moved = Core::SolidGap::keepInFront(from, external, radius, kSpacing, fast, p, v);
    p = turn.back(p);
    v = turn.back(v);
    return moved;
}

TEST(SolidGap, aFastStepThroughTheFaceOfOneSolidIsSetDownInFrontOfIt)
{
    struct Case
    {
        const char* what;
        bool openTop;
        /// Where the step started and ended, in spacings, and the velocity it ended with.
        vec3f before;
        vec3f after;
        vec3f v;
        bool moved;
        /// Where the particle is set down along the face's normal (axis), in spacings.
        int axis;
        float expected;
    };
    // The first is the particle traced out of the closing gap under a cube's lower edge: 0.12 spacing over the
    // tank's floor, 0.25 from its wall, it was carried 0.42 spacing down in one step and lay under the floor's
    // samples, from where the boundary's pressure pushed it on outwards. It stays where it was over the floor (the
    // tank's samples there fit no plane: the slab across the step's longest axis reads the floor). Elsewhere liquid
    // carried past a face's samples is set down a quarter spacing in front of them. Fast liquid runs along a face a
    // quarter spacing from its samples and is left alone, and so is any that ends in front of them, and liquid that
    // runs up an open tank's corner past the top rows of its walls (an L of samples, no face).
    for (const Case& c : { Case { "out of the closing gap, in the corner", false, vec3f(-0.245f, 0.569f, 0.117f),
                               vec3f(-0.513f, 0.514f, -0.302f), vec3f(-2.713f, -0.552f, -4.254f), true, 2, 0.117f },
             Case { "shot down the wall into the floor where they meet", false, vec3f(-0.129f, 0.515f, 0.083f),
                 vec3f(-0.083f, 0.628f, -0.402f), vec3f(0.574f, 1.414f, -6.076f), true, 2, 0.083f },
             Case { "landing on the open floor", false, vec3f(-2.5f, 0.3f, 0.3f), vec3f(-2.5f, 0.3f, -0.2f),
                 vec3f(0.0f, 0.0f, -5.0f), true, 2, 0.25f },
             Case { "thrown at the wall", false, vec3f(-0.6f, 0.3f, 2.0f), vec3f(0.1f, 0.3f, 2.0f),
                 vec3f(6.0f, 0.0f, 0.0f), true, 0, -0.25f },
             Case { "landing in front of the floor's samples", false, vec3f(-2.5f, 0.3f, 0.6f),
                 vec3f(-2.5f, 0.3f, 0.1f), vec3f(0.0f, 0.0f, -5.0f), false, 2, 0.1f },
             Case { "along the floor", false, vec3f(-2.5f, 0.3f, 0.25f), vec3f(-2.0f, 0.3f, 0.24f),
                 vec3f(5.0f, 0.0f, 0.0f), false, 2, 0.24f },
             Case { "away from the floor", false, vec3f(-2.5f, 0.3f, 0.2f), vec3f(-2.5f, 0.3f, 0.6f),
                 vec3f(0.0f, 0.0f, 4.0f), false, 2, 0.6f },
             Case { "up an open corner past its top", true, vec3f(-0.48f, -0.37f, -0.2f), vec3f(-0.48f, -0.4f, 0.1f),
                 vec3f(0.02f, -0.31f, 3.04f), false, 2, 0.1f } }) {
        // A tank turned about the vertical (its walls off the world's axes) sets the step down as one along them.
        for (const double turn : { 0.0, 30.0 }) {
            SCOPED_TRACE(std::string(c.what) + ", turned " + std::to_string(turn));
            vec3f p = c.after * kSpacing;
            vec3f v = c.v;
            EXPECT_EQ(keptInFrontOfTank(c.before, true, c.openTop, p, v, turn), c.moved);
            EXPECT_NEAR(p[c.axis] / kSpacing, c.expected, 1e-3f);
            for (int k = 0; k < 3; ++k)
                if (k != c.axis) {
                    EXPECT_NEAR(p[k] / kSpacing, c.after[k], 1e-3f);
                    EXPECT_NEAR(v[k], c.v[k], 1e-4f);
                }
            // Its speed into the resting face is gone; any other it keeps.
            EXPECT_NEAR(v[c.axis], c.moved ? 0.0f : c.v[c.axis], 1e-4f);
        }
    }
}

TEST(SolidGap, aSlowStepThroughAConcaveCornersFacesIsSetDownAQuarterSpacingInFrontOfEach)
{
    struct Case
    {
        const char* what;
        /// Where the step started and ended, in spacings, and the velocity it ended with.
        vec3f before;
        vec3f after;
        vec3f v;
        bool moved;
        /// Where the particle is set down, in spacings, and its velocity then.
        vec3f expected;
        vec3f expectedV;
    };
    // The first two are steps of a cube driven at 3 m/s into a tank's wall one spacing over its floor (two and three
    // threads): the liquid squeezed out under the cube's lower edge was set down 0.06 spacing over the floor, 0.06
    // from the wall, between the floor's last samples and the wall's lowest row (a quarter spacing short of the
    // corner's edge), whose pressure pushed it on out; steps of 0.17 and 0.22 spacing (under the quarter spacing that
    // marks a fast step) carried it past the wall, the second past the floor too, and it left the tank at 3 m/s. Each
    // face it crossed now sets it down a quarter spacing in front, its speed into that face gone. A slow step that
    // ends in front of the samples, or crosses a flat face away from a corner (left to the boundary's pressure),
    // stays where it ended.
    for (const Case& c : { Case { "past the wall, out of the corner", vec3f(-0.0595f, 0.5259f, 0.0583f),
                               vec3f(0.0941f, 0.4782f, 0.0174f), vec3f(2.8495f, -0.8855f, -0.7578f), true,
                               vec3f(-0.25f, 0.4782f, 0.0174f), vec3f(0.0f, -0.8855f, -0.7578f) },
             Case { "past the wall and the floor at once", vec3f(-0.1479f, 0.9109f, 0.0037f),
                 vec3f(0.0580f, 0.9693f, -0.0411f), vec3f(3.0068f, 0.8532f, -0.6544f), true,
                 vec3f(-0.25f, 0.9693f, 0.25f), vec3f(0.0f, 0.8532f, 0.0f) },
             Case { "into the corner, in front of its samples", vec3f(-0.4f, 0.5f, 0.4f), vec3f(-0.3f, 0.5f, 0.3f),
                 vec3f(2.0f, 0.0f, -2.0f), false, vec3f(-0.3f, 0.5f, 0.3f), vec3f(2.0f, 0.0f, -2.0f) },
             Case { "through the flat floor, away from the corner", vec3f(-2.5f, 0.3f, 0.05f),
                 vec3f(-2.45f, 0.3f, -0.03f), vec3f(1.0f, 0.0f, -1.6f), false, vec3f(-2.45f, 0.3f, -0.03f),
                 vec3f(1.0f, 0.0f, -1.6f) } }) {
        for (const double turn : { 0.0, 30.0 }) {
            SCOPED_TRACE(std::string(c.what) + ", turned " + std::to_string(turn));
            vec3f p = c.after * kSpacing;
            vec3f v = c.v;
            EXPECT_EQ(keptInFrontOfTank(c.before, false, false, p, v, turn), c.moved);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(p[k] / kSpacing, c.expected[k], 1e-3f);
                EXPECT_NEAR(v[k], c.expectedV[k], 1e-4f);
            }
        }
    }
}

/// A face's samples seen from a point 0.07 micrometres off their centre (a particle pressed into the face's plane):
/// the fit starts from that offset, shorter than a unit vector's zero tolerance yet still a direction, and finds the
/// face's plane rather than stopping the step.
TEST(SolidGap, aFaceSeenFromNextToItsSamplesCentreFitsItsPlane)
{
    const vec3f seen(-3e-8f, -4e-8f, -5e-8f);
    float weight = 0.0f;
    vec3f first;
    std::array<float, 6> second {};
    for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j)
            Core::SolidGap::addToPlaneSums(
                1.0f, vec3f(0.5f * kSpacing * i, 0.5f * kSpacing * j, 0.0f) - seen, weight, first, second);
    ASSERT_LT((first / weight).length(), 1e-6f);
    Core::SolidGap::PlaneFit fit;
    ASSERT_NO_THROW(fit = Core::SolidGap::fitPlane(weight, first, second));
    EXPECT_NEAR(std::abs(fit.normal[2]), 1.0f, 1e-5f);
    EXPECT_LT(fit.bend, 1e-4f);
}

} // namespace SolidGapTest
