// The planar sensors over a liquid block of 10^6 particles (100^3 at spacing 0.01), each measured beside a plain
// reference in one run, interleaved, median of 5, at 1 thread and at 6 (or OMP_NUM_THREADS when set), after both
// sides were compared equal:
//  (a) the sensor plane's evaluation of 128 x 128 cells through the block with only "Density" loaded (only the
//      density mapper active), beside an OpenMP loop over the cell centres with a nanoflann radius search summing
//      the same cubic-spline weights times the rest density;
//  (b) the height field's geometric scatter onto 256 x 256 cells under the block, beside an OpenMP loop over a
//      std::vector computing the same overlaps with atomic adds.
// Each benchmark prints ours/reference per thread count as counters.

#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/op_list.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/height_field.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/sensor_plane.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/sph_kernel.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

constexpr int kSide = 100;
constexpr double kSpacing = 0.01;
constexpr int kRepetitions = 5;

/// A liquid of hand-placed particles at rest.
class BenchLiquid : public SphLiquidSolver
{
public:
    BenchLiquid()
    {
        m_objectMask = 0x0B;
        setUniqueID(200);
        setSpacing(kSpacing);
        setRestDensity(1000.0);
        setMass();
        setNoBoundaryGap(false);
        resizeParticlesVector(static_cast<std::size_t>(kSide) * kSide * kSide, false);
        std::size_t n = 0;
        const float h = 0.5f * kSide * static_cast<float>(kSpacing);
        for (int i = 0; i < kSide; ++i)
            for (int j = 0; j < kSide; ++j)
                for (int k = 0; k < kSide; ++k, ++n) {
                    m_positions[n] = vec3f(-h + (static_cast<float>(i) + 0.5f) * static_cast<float>(kSpacing),
                        -h + (static_cast<float>(j) + 0.5f) * static_cast<float>(kSpacing),
                        -h + (static_cast<float>(k) + 0.5f) * static_cast<float>(kSpacing));
                    m_velocities[n] = vec3f(0.0f, 0.0f, 0.0f);
                    m_flags[n] = 0;
                }
        // Only "Density" is measurable: the other mappers' columns count as not loaded.
        for (const char* name : { "Velocity", "Pressure" })
            if (BufferSet::AbstractBuffer* column = particleColumns().findBuffer(name))
                column->setFlags(column->flags() & ~BufferSet::kFlagPersistent);
        setSortingConsistentWithCollider(false, false);
    }
    const vec3f* positions() const { return &m_positions[0]; }
};

struct Block
{
    Block()
    {
        scene.setInitialized();
        CollisionManager& collision = *scene.managerRoot()->simulationManager()->collisionManager();
        collider = collision.createCollider(QStringLiteral("BVHCollider"));
        if (!collider)
            throw std::runtime_error("no collider");
        collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &liquid);
    }
    ~Block()
    {
        for (Node* node : nodes)
            scene.removeNodeFromMap(node->uniqueID());
    }
    template <class T>
    T* add(const QString& plugin)
    {
        auto* node = dynamic_cast<T*>(scene.managerRoot()->sensorManager()->createObject(plugin, plugin));
        scene.addNodeToMap(node, 0);
        nodes.push_back(node);
        node->initialize(Constants::InitMode::New);
        node->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 0.0));
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &node->particlesInputSlot());
        return node;
    }

    Scene scene;
    Collider* collider = nullptr;
    BenchLiquid liquid;
    std::vector<Node*> nodes;
};

Block& block()
{
    static Block instance;
    return instance;
}

std::vector<int> threadCounts()
{
    int team = 6;
    if (const char* env = std::getenv("OMP_NUM_THREADS"))
        team = std::max(1, std::atoi(env));
    return team == 1 ? std::vector<int> { 1 } : std::vector<int> { 1, team };
}

double millisecondsOf(const auto& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Runs both sides kRepetitions times interleaved per thread count and reports the ratio of the medians.
void compareInterleaved(benchmark::State& state, const auto& ours, const auto& reference)
{
    for (auto _ : state) {
        for (int threads : threadCounts()) {
            omp_set_num_threads(threads);
            std::vector<double> a;
            std::vector<double> b;
            for (int r = 0; r < kRepetitions; ++r) {
                a.push_back(millisecondsOf(ours));
                b.push_back(millisecondsOf(reference));
            }
            // Appended to: GCC 12 warns falsely (-Wrestrict) where a literal is added to a temporary string.
            std::string suffix = "@";
            suffix += std::to_string(threads);
            state.counters["ours_ms" + suffix] = median(a);
            state.counters["ref_ms" + suffix] = median(b);
            state.counters["ratio" + suffix] = median(a) / median(b);
        }
    }
}

// (a) The plane's evaluation.

struct CloudPoints
{
    const vec3f* points;
    std::size_t count;
    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return points[i][static_cast<int>(d)]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const
    {
        return false;
    }
};
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, CloudPoints>, CloudPoints, 3>;

/// Sums kernelNorm W(d / h) of every point found instead of listing it.
struct DensitySum
{
    float radius2;
    float invH;
    float kernelNorm;
    double sum = 0.0;
    void init() { }
    std::size_t size() const { return 0; }
    bool full() const { return true; }
    float worstDist() const { return radius2; }
    bool addPoint(float d2, std::size_t)
    {
        if (d2 < radius2) {
            const float q = std::sqrt(d2) * invH;
            sum += static_cast<double>(kernelNorm * Kernel::Smoothing::CubicSpline::shape(q));
        }
        return true;
    }
};

void BM_SensorPlaneDensity(benchmark::State& state)
{
    Block& b = block();
    auto* plane = b.add<SensorPlane>(QStringLiteral("Sensor plane"));
    plane->setCellSize(0.0075);
    plane->setScale(vec3d(0.96, 1.0, 0.96));
    plane->setPropertyMapper(FluidPropertySensor::PropertyMapper::Density);
    const auto evaluate = [&] {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        plane->updateDeferred(queues, &b.scene.sceneState(), 0.0);
        for (auto& queue : queues)
            queue->execute();
    };
    evaluate();
    if (plane->field()->width() != 128)
        throw std::runtime_error("the plane has " + std::to_string(plane->field()->width()) + " cells a side");

    const std::size_t count = b.liquid.getNumParticles();
    CloudPoints cloud { b.liquid.positions(), count };
    KDTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    const double h = b.liquid.supportRadius();
    const auto kernelNorm
        = static_cast<float>(Kernel::Smoothing::CubicSpline::kSigma[2] / (h * h * h) * b.liquid.particleVolume());
    const int cells = 128;
    std::vector<vec3f> centres;
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i)
            centres.push_back(vec3f(
                static_cast<float>((i + 0.5) * 0.0075 - 0.48), 0.0f, static_cast<float>((j + 0.5) * 0.0075 - 0.48)));
    std::vector<double> reference(centres.size());
    const double rest = b.liquid.restDensity();
    const auto referenceRun = [&] {
        const auto n = static_cast<std::int64_t>(centres.size());
#pragma omp parallel for schedule(dynamic, 64)
        for (std::int64_t c = 0; c < n; ++c) {
            DensitySum sum { static_cast<float>(h * h), static_cast<float>(1.0 / h), kernelNorm };
            tree.findNeighbors(sum, &centres[static_cast<std::size_t>(c)][0], nanoflann::SearchParams());
            reference[static_cast<std::size_t>(c)] = sum.sum * rest;
        }
    };
    referenceRun();
    double oursSum = 0.0;
    for (const auto& entry : plane->field()->data())
        oursSum += entry.value;
    double referenceSum = 0.0;
    for (double v : reference)
        referenceSum += v;
    if (std::abs(oursSum - referenceSum) > 1e-5 * std::abs(referenceSum))
        throw std::runtime_error("the sums differ: " + std::to_string(oursSum) + " " + std::to_string(referenceSum));
    state.counters["density_sum"] = oursSum;
    compareInterleaved(state, evaluate, referenceRun);
}
BENCHMARK(BM_SensorPlaneDensity)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (b) The height field's geometric scatter.

void BM_HeightFieldScatter(benchmark::State& state)
{
    Block& b = block();
    auto* height = b.add<HeightField>(QStringLiteral("Height field"));
    height->setCellSize(1.0 / 256.0);
    height->setScale(vec3d(1.0, 1.0, 1.0));
    height->setPosition(vec3d(0.0, -0.5, 0.0));
    const auto scatter = [&] { height->update(nullptr, 0.0); };
    scatter();
    if (height->field()->width() != 256)
        throw std::runtime_error("the height field has " + std::to_string(height->field()->width()) + " cells");

    const int cells = 256;
    const double inv = 1.0 / cells;
    const double r = b.liquid.particleRadius();
    const int reach = static_cast<int>(std::ceil(kSpacing / inv));
    const vec3f* positions = b.liquid.positions();
    const std::size_t count = b.liquid.getNumParticles();
    std::vector<float> weights(static_cast<std::size_t>(cells) * cells);
    const auto referenceRun = [&] {
        std::fill(weights.begin(), weights.end(), 0.0f);
        const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static)
        for (std::int64_t p = 0; p < n; ++p) {
            const vec3f& x = positions[p];
            const double qx = x[0];
            const double qz = x[2];
            if (std::abs(qx) > 0.5 || std::abs(qz) > 0.5 || x[1] + 0.5f < 0.0f)
                continue;
            const auto i0 = static_cast<int>((qx + 0.5) * cells);
            const auto j0 = static_cast<int>((qz + 0.5) * cells);
            for (int j = std::max(j0 - reach, 0); j <= std::min(j0 + reach, cells - 1); ++j)
                for (int i = std::max(i0 - reach, 0); i <= std::min(i0 + reach, cells - 1); ++i) {
                    const double x0 = static_cast<double>(static_cast<float>(i) * static_cast<float>(inv)) - 0.5;
                    const double z0 = static_cast<double>(static_cast<float>(j) * static_cast<float>(inv)) - 0.5;
                    const double ox = std::min(qx + r, x0 + static_cast<float>(inv)) - std::max(qx - r, x0);
                    const double oz = std::min(qz + r, z0 + static_cast<float>(inv)) - std::max(qz - r, z0);
                    const double w = std::max(ox, 0.0) * std::max(oz, 0.0) / (4.0 * r * r);
                    if (w > 0.0)
                        std::atomic_ref<float>(weights[static_cast<std::size_t>(j) * cells + i])
                            .fetch_add(static_cast<float>(w), std::memory_order_relaxed);
                }
        }
    };
    referenceRun();
    double oursSum = 0.0;
    for (const auto& entry : height->field()->data())
        oursSum += entry.weight;
    double referenceSum = 0.0;
    for (float w : weights)
        referenceSum += w;
    if (std::abs(oursSum - referenceSum) > 1e-5 * std::abs(referenceSum))
        throw std::runtime_error("the weights differ: " + std::to_string(oursSum) + " " + std::to_string(referenceSum));
    state.counters["weight_sum"] = oursSum;
    compareInterleaved(state, scatter, referenceRun);
}
BENCHMARK(BM_HeightFieldScatter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
