// The check of the particles a liquid's frame put into its columns: one particle per ID, finite positions and
// velocities, on one thread and on several, for IDs packed into a narrow range and spread wide.

#include "core/buffers/buffer_set.h"
#include "core/solvers/particle_frame_check.h"

#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;

namespace {

/// `count` particles with the IDs first + step × i in an order that is not theirs (the writer's memory order).
BufferSet frame(std::size_t count, unsigned int first, unsigned int step)
{
    BufferSet set;
    set.resize(count);
    auto* ids = set.addUniqueBuffer<unsigned int>("ID", false)->typedData();
    auto* positions = set.addUniqueBuffer<vec3f>("Position", false)->typedData();
    auto* velocities = set.addUniqueBuffer<vec3f>("Velocity", false)->typedData();
    for (std::size_t i = 0; i < count; ++i) {
        // A fixed permutation of 0 … count − 1 (97 is prime to every count below).
        const std::size_t k = (i * 97) % count;
        ids[i] = first + step * static_cast<unsigned int>(k);
        positions[i] = vec3f(0.01f * float(k), 1.0f, -2.0f);
        velocities[i] = vec3f(0.0f, -1.0f, 0.5f);
    }
    return set;
}

unsigned int* idsOf(BufferSet& set)
{
    return set.getTypedBuffer<unsigned int>("ID")->typedData();
}

vec3f* valuesOf(BufferSet& set, const char* name)
{
    return set.getTypedBuffer<vec3f>(name)->typedData();
}

std::string repeated(unsigned int id)
{
    return "the particle ID " + std::to_string(id) + " is held by more than one particle";
}

std::string notFinite(const char* what, unsigned int id, const vec3f& value)
{
    return QStringLiteral("the %1 of the particle with the ID %2 is not finite (%3, %4, %5)")
        .arg(QLatin1String(what))
        .arg(id)
        .arg(double(value[0]))
        .arg(double(value[1]))
        .arg(double(value[2]))
        .toStdString();
}

} // namespace

TEST(ParticleFrameCheck, RepeatedIdsAndValuesThatAreNotFiniteAreNamedWhereverTheyLie)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // More than one thread's share of particles.
    const std::size_t count = 100'003;
    struct Case
    {
        const char* what;
        /// Damages the frame and gives the fault expected.
        std::function<std::string(BufferSet&)> damage;
    };
    const Case cases[] = {
        { "whole", [](BufferSet&) { return std::string(); } },
        { "the first ID again at the end",
            [](BufferSet& set) { return repeated(idsOf(set)[count - 1] = idsOf(set)[0]); } },
        { "two IDs in different threads' shares",
            [](BufferSet& set) { return repeated(idsOf(set)[50'000] = idsOf(set)[3]); } },
        { "an infinite position",
            [inf](BufferSet& set) {
                vec3f& value = valuesOf(set, "Position")[77'777];
                value[1] = inf;
                return notFinite("position", idsOf(set)[77'777], value);
            } },
        { "a NaN velocity",
            [nan](BufferSet& set) {
                vec3f& value = valuesOf(set, "Velocity")[0];
                value[2] = nan;
                return notFinite("velocity", idsOf(set)[0], value);
            } },
        { "a negative infinite velocity at the end",
            [inf](BufferSet& set) {
                vec3f& value = valuesOf(set, "Velocity")[count - 1];
                value[0] = -inf;
                return notFinite("velocity", idsOf(set)[count - 1], value);
            } },
    };
    for (const int threads : { 1, 4 }) {
        MaxThreadsGuard guard(threads);
        // IDs in a narrow range (a bit per ID), and spread past it (sorted instead).
        for (const unsigned int step : { 3u, 40'000u }) {
            for (const Case& c : cases) {
                SCOPED_TRACE(
                    std::string(c.what) + ", " + std::to_string(threads) + " threads, step " + std::to_string(step));
                BufferSet set = frame(count, 7, step);
                const std::string expected = c.damage(set);
                EXPECT_EQ(particleFrameFault(set).toStdString(), expected);
            }
        }
    }
}

TEST(ParticleFrameCheck, ColumnsTheSetLacksAndEmptyOrSingleFramesPass)
{
    for (const std::size_t count : { std::size_t(0), std::size_t(1) }) {
        BufferSet set = frame(count, 5, 1);
        EXPECT_TRUE(particleFrameFault(set).isEmpty()) << count;
    }
    // A set without IDs or velocities: what it holds is checked.
    BufferSet positionsOnly;
    positionsOnly.resize(3);
    vec3f* positions = positionsOnly.addUniqueBuffer<vec3f>("Position", false)->typedData();
    EXPECT_TRUE(particleFrameFault(positionsOnly).isEmpty());
    positions[2][0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(particleFrameFault(positionsOnly).toStdString(), "the position of particle 2 is not finite (nan, 0, 0)");
    // IDs at both ends of their type.
    BufferSet extremes = frame(2, 0, std::numeric_limits<unsigned int>::max());
    EXPECT_TRUE(particleFrameFault(extremes).isEmpty());
    idsOf(extremes)[1] = 0;
    EXPECT_EQ(particleFrameFault(extremes).toStdString(), "the particle ID 0 is held by more than one particle");
}
