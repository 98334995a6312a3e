// A liquid particle squeezed between the faces of two solids leaves the gap along it (SolidGap::keepBetween): where
// the shorter face ends within view it is set down past that end, measured from where the faces were read; in a
// gap that holds a layer but not two, one the step carried past a face goes back between the faces.

#include "core/solvers/solid_gap.h"

#include <gtest/gtest.h>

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
        /// Where the step put the particle along the gap, in spacings from where the faces were read.
        float stepped;
        float expected;
    };
    // The end lies 0.4 spacing up: half a spacing past it is 0.9, wherever the step left the particle short of
    // that (the step that drives the liquid into a closing gap also carries it back down along it, towards the
    // corner where the shorter face turns); one the step carried further out stays where it is.
    for (const Case& c : { Case { "carried back along the gap", -0.4f, 0.9f }, Case { "not moved", 0.0f, 0.9f },
             Case { "carried out beyond", 1.2f, 1.2f } }) {
        SCOPED_TRACE(c.what);
        const Core::SolidGap::Faces faces = squeezedGap();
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
    // spacing a step); a wider gap is the liquid's own whatever the step did.
    for (const Case& c : { Case { "past the second face", 0.8f, 0.9f, true },
             Case { "past the first face", 0.8f, -0.1f, true }, Case { "between the faces", 0.8f, 0.7f, false },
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

} // namespace SolidGapTest
