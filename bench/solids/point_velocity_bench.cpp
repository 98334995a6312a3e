// The four-lane surface velocity of a moving, turning and growing solid at 10^6 points held in x, y, z float
// columns, beside the same single-precision expression as a plain loop over std::vector<float>. One thread;
// the two are registered in alternating pairs so that both see the same machine load.

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/aabb.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kPoints = 1'000'000;
constexpr int kPairs = 5;

/// The solid's motion: global position, linear, angular and scaling velocity.
constexpr float kMotion[12] = { 0.5f, -1.0f, 2.0f, 0.3f, -0.2f, 0.1f, 1.5f, -0.5f, 2.0f, 0.2f, 0.1f, -0.3f };

float coordinate(std::size_t i, int axis)
{
    return static_cast<float>((i * (7 + 3 * static_cast<std::size_t>(axis))) % 1000) * 0.001f - 0.5f;
}

/// The solid both loops evaluate: moving, turning and growing.
Core::SphRigid& movingSolid()
{
    static Core::SphRigid solid;
    static const bool placed = [] {
        Core::IndexedTriMesh cube;
        Core::MeshGenerator::addCuboidToMesh(
            &cube, Core::AABB(Math::vec3f(-0.5f, -0.5f, -0.5f), Math::vec3f(0.5f, 0.5f, 0.5f)));
        solid.setTriMesh(cube);
        solid.setPosition(Math::vec3d(kMotion[0], kMotion[1], kMotion[2]));
        solid.setLinearVelocity(Math::vec3d(kMotion[3], kMotion[4], kMotion[5]));
        solid.setAngularVelocity(Math::vec3d(kMotion[6], kMotion[7], kMotion[8]));
        solid.setScalingVelocity(Math::vec3d(kMotion[9], kMotion[10], kMotion[11]));
        return true;
    }();
    static_cast<void>(placed);
    return solid;
}

void BM_PointVelocitySimd(benchmark::State& state)
{
    const Core::SphRigid& solid = movingSolid();
    Core::BufferSet points;
    Core::BufferSet::TypedBufferRef<float> in[3];
    Core::BufferSet::TypedBufferRef<float> out[3];
    const char* names[3] = { "x", "y", "z" };
    for (int a = 0; a < 3; ++a) {
        points.addUniqueBuffer<float>(names[a], true, &in[a], 0.0f);
        points.addUniqueBuffer<float>(std::string("v") + names[a], true, &out[a], 0.0f);
    }
    points.resize(kPoints);
    for (int a = 0; a < 3; ++a)
        for (std::size_t i = 0; i < kPoints; ++i)
            in[a].data()[i] = coordinate(i, a);

    for (auto _ : state) {
        const float* x = in[0].data();
        const float* y = in[1].data();
        const float* z = in[2].data();
        float* vx = out[0].data();
        float* vy = out[1].data();
        float* vz = out[2].data();
        for (std::size_t i = 0; i < kPoints; i += 4) {
            const Math::vec3s p(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i), _mm_loadu_ps(z + i));
            const Math::vec3s v = solid.pointVelocitySimd(p);
            _mm_storeu_ps(vx + i, v[0].m_Value);
            _mm_storeu_ps(vy + i, v[1].m_Value);
            _mm_storeu_ps(vz + i, v[2].m_Value);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}

void BM_PlainFloatLoop(benchmark::State& state)
{
    std::vector<float> in[3];
    std::vector<float> out[3];
    for (int a = 0; a < 3; ++a) {
        in[a].resize(kPoints);
        out[a].assign(kPoints, 0.0f);
        for (std::size_t i = 0; i < kPoints; ++i)
            in[a][i] = coordinate(i, a);
    }
    // The motion as the solid holds it, read at run time like the solid's broadcasts.
    const auto& r = movingSolid().simdResources();
    const auto lane = [&r](int k) { return r[static_cast<std::size_t>(k)].lane(0); };
    const float gx = lane(0), gy = lane(1), gz = lane(2);
    const float ux = lane(3), uy = lane(4), uz = lane(5);
    const float wx = lane(6), wy = lane(7), wz = lane(8);
    const float sx = lane(9), sy = lane(10), sz = lane(11);
    for (auto _ : state) {
        const float* x = in[0].data();
        const float* y = in[1].data();
        const float* z = in[2].data();
        float* vx = out[0].data();
        float* vy = out[1].data();
        float* vz = out[2].data();
        for (std::size_t i = 0; i < kPoints; ++i) {
            const float dx = x[i] - gx;
            const float dy = y[i] - gy;
            const float dz = z[i] - gz;
            vx[i] = ux + wy * dz - wz * dy + sx * dx;
            vy[i] = uy + wz * dx - wx * dz + sy * dy;
            vz[i] = uz + wx * dy - wy * dx + sz * dz;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}

/// Pairs in alternating order, each a separate run of both loops.
const bool kRegistered = [] {
    for (int pair = 0; pair < kPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_PointVelocitySimd" + suffix).c_str(), BM_PointVelocitySimd)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_PlainFloatLoop" + suffix).c_str(), BM_PlainFloatLoop)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
