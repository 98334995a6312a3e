// A liquid's "Density" belongs to its particle: when the collider re-sorts the particles at the end of a step, the
// density of every particle must stay with it, so that statistics, exports and scripts that read the column
// before the next density pass see each particle's own value. A per-particle rest density, which every pass
// reads, must move with its particle as well.

#include "core/solvers/sph_solver.h"

#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <set>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;

namespace MovedParticleDensityTest {

using Liquid = Merix::Test::PlacedSph<SphSolver>;

constexpr double kSpacing = 0.1;

/// An 8 x 8 x 8 lattice listed from the far corner back, so that the Morton sort must move nearly every particle.
std::vector<vec3f> reversedLattice()
{
    std::vector<vec3f> points;
    for (int z = 7; z >= 0; --z)
        for (int y = 7; y >= 0; --y)
            for (int x = 7; x >= 0; --x)
                points.emplace_back(static_cast<float>(x * kSpacing), static_cast<float>(y * kSpacing),
                    static_cast<float>(z * kSpacing));
    return points;
}

/// A density that tells the particles apart.
float tagOf(unsigned int id)
{
    return 900.0f + static_cast<float>(id);
}

struct ResortCase
{
    const char* label;
    /// The index of a particle given a NaN position (dropped by the tree update), or none.
    std::size_t invalid;
};

TEST(MovedParticleDensity, ATreeRebuildKeepsEveryParticlesDensityWithIt)
{
    const std::vector<ResortCase> cases {
        { "all particles valid", std::numeric_limits<std::size_t>::max() },
        { "one particle dropped for its invalid position", 100 },
    };
    for (const ResortCase& c : cases) {
        SCOPED_TRACE(c.label);
        Liquid liquid(kSpacing);
        std::vector<vec3f> points = reversedLattice();
        if (c.invalid < points.size())
            points[c.invalid][1] = std::numeric_limits<float>::quiet_NaN();
        liquid.assign(points);
        liquid.setUsePerParticleRestDensity(true, true);
        float* restDensities = liquid.particleSet().getTypedBuffer<float>("restDensity")->typedData();
        for (std::size_t i = 0; i < liquid.count(); ++i) {
            liquid.density(i) = tagOf(liquid.id(i));
            liquid.pressure(i) = 2.0f * tagOf(liquid.id(i));
            restDensities[i] = 3.0f * tagOf(liquid.id(i));
        }
        Merix::Test::ColliderScene scene;
        scene.add(liquid);
        scene.step();

        const std::size_t expected = points.size() - (c.invalid < points.size() ? 1 : 0);
        ASSERT_EQ(liquid.count(), expected);
        std::size_t moved = 0;
        std::set<unsigned int> ids;
        for (std::size_t i = 0; i < liquid.count(); ++i) {
            const unsigned int id = liquid.id(i);
            ids.insert(id);
            moved += id != i ? 1 : 0;
            ASSERT_EQ(liquid.density(i), tagOf(id)) << "particle " << id << " at index " << i;
            // The pressure travels with its particle already; the density must do the same.
            ASSERT_EQ(liquid.pressure(i), 2.0f * tagOf(id)) << "particle " << id;
            ASSERT_EQ(liquid.getParticleRestDensity(i), 3.0f * tagOf(id)) << "particle " << id;
        }
        EXPECT_GT(moved, liquid.count() / 2) << "the tree update re-sorted the particles";
        EXPECT_EQ(ids.size(), expected);
        if (c.invalid < points.size()) {
            EXPECT_EQ(ids.count(static_cast<unsigned int>(c.invalid)), 0u);
        }
    }
}

} // namespace MovedParticleDensityTest
