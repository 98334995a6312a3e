#include "core/particles/particle_array.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;

namespace {

/// A wrapped set of `count` particles with ids 10, 11, 12, ...
struct Particles
{
    explicit Particles(std::size_t count)
        : array(&set, 0.5)
    {
        set.addUniqueBuffer<unsigned int>("ID", true, &ids);
        set.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            ids[i] = static_cast<unsigned int>(10 + i);
    }

    BufferSet set;
    BufferSet::TypedBufferRef<unsigned int> ids;
    ParticleArrayBufferSetWrapper array;
};

TEST(ParticleArray, ChunksOf1024Particles)
{
    struct Case
    {
        std::size_t particles;
        std::size_t chunks;
    };
    for (const Case c : { Case { 0, 0 }, Case { 1, 1 }, Case { 1024, 1 }, Case { 1025, 2 }, Case { 2500, 3 } }) {
        const Particles p(c.particles);
        EXPECT_EQ(p.array.getNumParticles(), c.particles);
        EXPECT_EQ(p.array.getNumParticleChunks(), c.chunks) << c.particles;
    }
    Particles p(2500);
    const ParticleProvider::ParticleChunk second = p.array.getParticleChunk(1);
    EXPECT_EQ(second.array, &p.array);
    EXPECT_EQ(second.begin, 1024u);
    EXPECT_EQ(second.end, 2048u);
    EXPECT_EQ(second.globalBegin, 1024u);
    const ParticleProvider::ParticleChunk last = p.array.getParticleChunk(2);
    EXPECT_EQ(last.begin, 2048u);
    EXPECT_EQ(last.end, 2500u);

    const Particles small(1025);
    const ParticleProvider::ParticleChunk tail = small.array.getParticleChunk(1);
    EXPECT_EQ(tail.begin, 1024u);
    EXPECT_EQ(tail.end, 1025u);
    EXPECT_EQ(tail.globalBegin, 1024u);

    EXPECT_EQ(p.array.getStartChunkIndex(1500), 1u);
    EXPECT_EQ(p.array.getStartChunkIndex(2047), 1u);
    EXPECT_EQ(p.array.getStartChunkIndex(2048), 2u);
    EXPECT_EQ(p.array.getStartChunkIndex(9999), 0u);
}

TEST(ParticleArray, PlainAnswers)
{
    Particles p(3);
    const auto [array, local] = p.array.getLocalFromGlobalIndex(7);
    EXPECT_EQ(array, &p.array);
    EXPECT_EQ(local, 7u);
    EXPECT_EQ(p.array.particleVolumeScale(0), 1.0f);
    EXPECT_EQ(p.array.particleVolumeScale(2), 1.0f);
    EXPECT_EQ(p.array.particleRadius(), 0.5);
    EXPECT_EQ(p.array.particleVolume(), 1.0);
    EXPECT_EQ(p.array.objectMask(), 0u);
    EXPECT_EQ(p.array.particles(), &p.set);
    EXPECT_EQ(std::as_const(p.array).particles(), &p.set);
    EXPECT_EQ(p.array.getRenderingParticleProvider(), &p.array);
    EXPECT_EQ(p.array.numRenderedParticles(), 3u);
    EXPECT_EQ(p.array.chunkSize(), 1024u);
    EXPECT_EQ(p.array.positionRef().buffer(), nullptr);
}

TEST(ParticleArray, FindsParticlesByIdWithAnyThreadCount)
{
    const Particles p(3);
    for (const int threads : { 1, 2, 64 }) {
        MaxThreadsGuard guard(threads);
        EXPECT_EQ(p.array.findParticleIndexById(11), 1) << threads;
        EXPECT_EQ(p.array.findParticleIndexById(10), 0) << threads;
        EXPECT_EQ(p.array.findParticleIndexById(12), 2) << threads;
        EXPECT_EQ(p.array.findParticleIndexById(99), -1) << threads;
    }
    EXPECT_EQ(p.array.getParticleId(2), 12u);
    EXPECT_EQ(Particles(0).array.findParticleIndexById(10), -1);

    Particles disabled(3);
    disabled.set.setBufferEnabled(disabled.ids.buffer(), false);
    EXPECT_EQ(disabled.array.findParticleIndexById(11), -1);
}

TEST(ParticleArray, IdColumnMustExistWithItsType)
{
    BufferSet none;
    none.resize(2);
    const ParticleArrayBufferSetWrapper withoutIds(&none, 1.0);
    expectCriticalThrow<std::invalid_argument>([&] { withoutIds.getParticleId(0); }, "Buffer ID does not exist!");
    expectCriticalThrow<std::invalid_argument>(
        [&] { withoutIds.findParticleIndexById(3); }, "Buffer ID does not exist!");

    BufferSet signedIds;
    signedIds.addUniqueBuffer<int>("ID", false);
    signedIds.resize(2);
    const ParticleArrayBufferSetWrapper wrongType(&signedIds, 1.0);
    expectCriticalThrow<std::invalid_argument>([&] { wrongType.getParticleId(0); }, "Buffer has wrong type!");
    expectCriticalThrow<std::invalid_argument>([&] { wrongType.findParticleIndexById(3); }, "Buffer has wrong type!");
}

TEST(ParticleArray, ParticleInfoListsEnabledColumnsInSetOrder)
{
    BufferSet set;
    set.resize(2);
    auto* density = set.addUniqueBuffer<float>("Density", false, nullptr, 1000.0f);
    density->setFlags(density->flags() | BufferSet::kFlagParticleInfo);
    set.addUniqueBuffer<int>("Phase", false, nullptr, 3);
    auto* hidden = set.addDisabledUniqueBuffer<float>("Hidden", false);
    hidden->setFlags(BufferSet::kFlagParticleInfo);
    set.addUniqueBuffer<Math::vec4f>("Colour", false, nullptr, Math::vec4f(0, 0, 0, 1));
    set.addUniqueBuffer<Math::vec3d>("Velocity", false, nullptr, Math::vec3d(1, 2, 3));
    set.setKeepSwapBuffers(true);
    set.getOrCreateSwapBuffer(density);
    const ParticleArrayBufferSetWrapper array(&set, 1.0);

    const ParticleArray::ParticleInfo brief = array.particleInfo(1, false);
    ASSERT_EQ(brief.size(), 1u);
    EXPECT_EQ(brief[0].first, "Density");
    ASSERT_TRUE(std::holds_alternative<QuantityWrapper>(brief[0].second));
    EXPECT_EQ(std::get<QuantityWrapper>(brief[0].second).unit(), Units::Unit::dimensionless());

    const ParticleArray::ParticleInfo all = array.particleInfo(1, true);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].first, "Density");
    EXPECT_EQ(all[1].first, "Phase");
    EXPECT_EQ(std::get<std::string>(all[1].second), "3");
    EXPECT_EQ(all[2].first, "Colour");
    EXPECT_EQ(std::get<std::string>(all[2].second), "(0, 0, 0, 1)");
    EXPECT_EQ(all[3].first, "Velocity");
    EXPECT_TRUE(std::holds_alternative<QuantityWrapper>(all[3].second));
    EXPECT_EQ(all[4].first, "Reorder-Buffer");
}

/// A particle array whose colouring tests can read back.
struct ColouredParticles : Particles
{
    explicit ColouredParticles(std::size_t count)
        : Particles(count)
    {
        colors = set.addUniqueBuffer<Color32>("Color", false);
    }

    Color32 colorOf(std::size_t index) const { return colors->typedData()[index]; }

    BufferSet::TypedBuffer<Color32>* colors = nullptr;
};

TEST(ParticleArray, ColouringMapsEveryParticle)
{
    MaxThreadsGuard guard(4);
    ColouredParticles p(3000);
    p.array.colorizeParticleArray("ID", 0.0f, 2999.0f, [](unsigned int index) { return float(index); });
    EXPECT_EQ(p.array.getColorGradientLabel(), "ID");
    const ColorMapper& mapper = p.array.getColorMapper();
    EXPECT_EQ(mapper.m_keys.front().m_value, 0.0);
    EXPECT_EQ(mapper.m_keys.back().m_value, 2999.0);
    EXPECT_EQ(p.colorOf(0), Color32(0, 0, 255, 255));
    EXPECT_EQ(p.colorOf(2999), Color32(255, 0, 0, 255));
    for (std::size_t i = 0; i < 3000; i += 97)
        EXPECT_EQ(p.colorOf(i), mapper.interpolateColor(double(i))) << i;

    // Without the range flag the mapper keeps its range.
    p.array.setSetsColorMapperRange(false);
    p.array.colorizeParticleArray("Zero", 10.0f, 20.0f, [](unsigned int) { return 0.0f; });
    EXPECT_EQ(p.array.getColorMapper().m_keys.back().m_value, 2999.0);
    EXPECT_EQ(p.colorOf(1500), Color32(0, 0, 255, 255));
}

TEST(ParticleArray, ColouringFailuresReachTheCaller)
{
    Particles uncoloured(10);
    expectCriticalThrow<std::invalid_argument>(
        [&] { uncoloured.array.colorizeParticleArray("x", 0, 1, [](unsigned int) { return 0.0f; }); },
        "Buffer Color does not exist!");

    ColouredParticles off(10);
    off.set.setBufferEnabled(off.colors, false);
    // A disabled colour column has no storage: it counts as missing, and nothing is written.
    expectCriticalThrow<std::invalid_argument>(
        [&] { off.array.colorizeParticleArray("x", 0, 1, [](unsigned int) { return 0.5f; }); },
        "Buffer Color does not exist!");
    EXPECT_EQ(off.colors->size(), 0u);

    MaxThreadsGuard guard(4);
    ColouredParticles p(5000);
    const std::function<float(unsigned int)> empty;
    EXPECT_THROW(p.array.colorizeParticleArray("x", 0, 1, empty), std::bad_function_call);
    EXPECT_THROW(p.array.colorizeParticleArray("x", 0, 1,
                     [](unsigned int index) -> float {
                         if (index == 4000)
                             throw std::runtime_error("value failed");
                         return 0.0f;
                     }),
        std::runtime_error);
}

} // namespace
