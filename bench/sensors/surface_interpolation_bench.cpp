// The sensor mesh's interpolation of a liquid at a solid's samples: a plate of 10^5 samples in the middle of a
// jittered block of 10^6 liquid particles (about 30 neighbours per sample, every particle with its own velocity
// and pressure), SensorMesh::update with every property the liquid delivers, beside the same kernel sums and
// Shepard finalisation from the k-d tree library's radius searches over an index built beforehand, in a plain
// OpenMP loop over std::vector. The two sides are compared per sample and property (1e-5) before anything is
// timed. One run times both interleaved, five repetitions each, at one thread and at the default thread count
// (run with OMP_NUM_THREADS=6 OMP_WAIT_POLICY=passive OMP_PROC_BIND=close taskset -c 8-13), and prints the
// medians and ours / reference per thread count.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/sensor_mesh.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/steps/particle_world_state.h"

#include "../spatial/kdtree_points.h"
#include "spatial/rigid_collider_support.h"

#include <nanoflann.hpp>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Merix;
using namespace Merix::Core;
using Math::vec3f;
using Result = FluidPropertySensor::DensityPropertyResult;

constexpr double kSpacing = 0.01;
constexpr int kBlock = 100; // 10^6 particles
constexpr int kPlate = 316; // about 10^5 samples
constexpr int kRepetitions = 5;

/// A liquid outside the scene's managers with hand-placed particles.
class BlockLiquid : public SphLiquidSolver
{
public:
    BlockLiquid()
    {
        m_objectMask = 0x0B;
        setUniqueID(200);
        setSpacing(kSpacing);
        setMass();
        setCohesionModel(CohesionModel::None);
        setNoBoundaryGap(false);
    }
    void place(
        const std::vector<vec3f>& positions, const std::vector<vec3f>& velocities, const std::vector<float>& pressures)
    {
        resizeParticlesVector(positions.size(), false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < positions.size(); ++i) {
            m_positions[i] = positions[i];
            m_velocities[i] = velocities[i];
            m_flags[i] = 0;
            m_pressures[i] = pressures[i];
            ids[i] = static_cast<unsigned int>(i);
        }
        setSortingConsistentWithCollider(false, false);
        preprocess();
    }
};

struct PlateInBlock
{
    PlateInBlock()
        : wall(Test::makeSolid(kSpacing, 1))
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> jitter(-0.15f, 0.15f);
        std::uniform_real_distribution<float> speed(-1.0f, 1.0f);
        std::vector<vec3f> positions;
        std::vector<vec3f> velocities;
        std::vector<float> pressures;
        const auto s = static_cast<float>(kSpacing);
        for (int i = 0; i < kBlock; ++i)
            for (int j = 0; j < kBlock; ++j)
                for (int k = 0; k < kBlock; ++k) {
                    positions.emplace_back((i + 0.5f + jitter(random)) * s, (j + 0.5f + jitter(random)) * s,
                        (k + 0.5f + jitter(random)) * s);
                    velocities.emplace_back(speed(random), speed(random), speed(random));
                    pressures.push_back(1000.0f + 100.0f * speed(random));
                }
        std::vector<vec3f> samples;
        const float step = 0.3f * s;
        const float origin = 0.5f * kBlock * s - 0.5f * kPlate * step;
        for (int i = 0; i < kPlate; ++i)
            for (int j = 0; j < kPlate; ++j)
                samples.emplace_back(origin + i * step, origin + j * step, 0.5f * kBlock * s);

        scene.setInitialized();
        CollisionManager& collision = *scene.managerRoot()->simulationManager()->collisionManager();
        Manager::PluginTable table;
        collision.addFactoriesToMaps(
            table, new Test::TestColliderFactory<Test::RigidCollider>(QStringLiteral("Bench collider")));
        collider = static_cast<Test::RigidCollider*>(collision.createCollider(QStringLiteral("Bench collider")));
        Test::fill(Test::firstCell(*wall), samples);
        liquid.place(positions, velocities, pressures);
        collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &liquid);
        collider->subscribeObject(Constants::ObjectType::ObjectParticleRigid, wall.get());
        scene.addNodeToMap(&sensor, 0);
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor.particlesInputSlot());
        ConnectionSlotInterface::connect_throw(&wall->triangleMeshOutputSlot(), &sensor.rigidInputSlot());
        sensor.registerStatistics();
        sensor.setFlowRateIsRelative(false);
        sensor.setPropertyMapper(SensorMesh::PropertyMapper::Pressure);
        BufferSet& set = *cell()->particles();
        if (!set.getTypedBuffer<vec3f>("objectSpaceNormal", true))
            set.addUniqueBuffer<vec3f>("objectSpaceNormal", true, nullptr, vec3f(0, 0, 0));
        update();
        vec3f* normals = set.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        for (std::size_t i = 0; i < set.numItems(); ++i)
            normals[i] = vec3f(0.0f, 0.6f, 0.8f);
    }
    ~PlateInBlock()
    {
        sensor.rigidInputSlot().deleteAllConnections(false);
        sensor.particlesInputSlot().deleteAllConnections(false);
        scene.removeNodeFromMap(sensor.uniqueID());
    }
    void update() { sensor.update(&scene.sceneState(), 0.0); }
    RigidParticleSubsampling* cell() const { return Test::firstCell(*wall); }

    Scene scene;
    Test::RigidCollider* collider = nullptr;
    std::unique_ptr<SphRigid> wall;
    BlockLiquid liquid;
    SensorMesh sensor { nullptr };
};

using PointCloud = Bench::KDTreePoints;
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3,
    std::uint32_t>;

float cubicSpline(float q)
{
    if (q >= 1.0f)
        return 0.0f;
    if (q < 0.5f)
        return 6.0f * (q * q * q - q * q) + 1.0f;
    const float s = 1.0f - q;
    return 2.0f * s * s * s;
}

/// What the reference reads: plain arrays of the liquid and the samples.
struct Reference
{
    const vec3f* samples;
    const vec3f* normals;
    const float* kernelSums;
    std::size_t count;
    const vec3f* velocity;
    const float* pressure;
    float restDensity;
    float sigma;
    float inverseSupport;
    float support;
    double sampleArea;
    std::vector<std::uint32_t> active;
};

/// Every sample's ten finalised values (one record per sample); `selected` goes to `out`.
void referenceUpdate(const KDTree& index, const Reference& ref, std::vector<Result>& records, std::vector<float>& out,
    std::size_t selected)
{
#pragma omp parallel
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 64)
        for (long n = 0; n < static_cast<long>(ref.count); ++n) {
            const auto i = static_cast<std::size_t>(n);
            const vec3f& x = ref.samples[i];
            const vec3f& normal = ref.normals[i];
            const float query[3] = { x[0], x[1], x[2] };
            index.radiusSearch(query, ref.support * ref.support, matches, params);
            Result record;
            for (const auto& [j, d2] : matches) {
                const float w = ref.sigma * cubicSpline(std::sqrt(d2) * ref.inverseSupport);
                record.weightSum += w;
                record.density += ref.restDensity * w;
                const vec3f& v = ref.velocity[j];
                const float vn = v.dot(normal);
                const vec3f tangential = v - vn * normal;
                const float values[10] = { std::abs(vn), std::sqrt(v.dot(v)), v[0], v[1], v[2], ref.restDensity,
                    ref.pressure[j], 0.0f, std::sqrt(tangential.dot(tangential)), std::abs(vn) };
                for (const std::uint32_t k : ref.active)
                    record.values[k] += values[k] * w;
                record.valid = true;
            }
            if (std::abs(record.weightSum) < SensorMesh::kWeightThreshold)
                record.valid = false;
            if (record.valid) {
                const auto area = static_cast<float>(ref.sampleArea / ref.kernelSums[i] * 0.699999988079071);
                for (const std::uint32_t k : ref.active)
                    record.values[k] *= k == 0 ? area : (k == 5 ? 1.0f : static_cast<float>(1.0 / record.weightSum));
            }
            out[i] = record.valid ? static_cast<float>(record.values[selected]) : SensorMesh::kNoNeighbors;
            records[i] = record;
        }
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsOf(const auto& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    const int defaultThreads = omp_get_max_threads();
    PlateInBlock bench;
    RigidParticleSubsampling* cell = bench.cell();
    const BufferSet& samples = *cell->particlesConst();
    const std::size_t count = samples.numItems();

    // Ours, gathered once for the comparison: every sample's records.
    std::vector<Result> ours(count);
    bench.sensor.processSensorSamples(
        false, [](int, std::uint64_t) {},
        [&](int, std::uint64_t i, const vec3f&, const Result& record) { ours[static_cast<std::size_t>(i)] = record; });
    const std::vector<std::uint32_t> active = bench.sensor.fluidProperties().m_activeMappers;

    const Kernel::CubicSplineKernel& kernel = bench.liquid.cubicSplineKernels().own();
    const vec3f* liquidPositions = bench.liquid.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    Reference ref { samples.getTypedBuffer<vec3f>("Position")->typedData(),
        samples.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData(),
        samples.getTypedBuffer<float>("AgnosticAdaptedKernelSum")->typedData(), count,
        bench.liquid.particlesConst()->getTypedBuffer<vec3f>("Velocity")->typedData(),
        bench.liquid.particlesConst()->getTypedBuffer<float>("Pressure")->typedData(),
        static_cast<float>(bench.liquid.restDensity()), kernel.radiusAgnosticValueCoefficient(),
        kernel.inverseSupportRadius(), bench.liquid.neighborQueryRadius(), kSpacing * kSpacing, active };
    const PointCloud cloud { liquidPositions, bench.liquid.getNumParticles() };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();

    std::vector<Result> reference(count);
    std::vector<float> referenceOut(count);
    const auto selected = static_cast<std::size_t>(SensorMesh::PropertyMapper::Pressure);
    referenceUpdate(index, ref, reference, referenceOut, selected);
    std::size_t mismatches = 0;
    std::size_t reached = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (ours[i].valid != reference[i].valid) {
            ++mismatches;
            continue;
        }
        reached += ours[i].valid ? 1 : 0;
        for (const std::uint32_t k : active) {
            const double a = ours[i].values[k];
            const double b = reference[i].values[k];
            if (std::abs(a - b) > 1e-5 * std::max(1.0, std::abs(b)))
                ++mismatches;
        }
    }
    std::printf("samples %zu (reached %zu), liquid particles %zu, active properties %zu, mismatches %zu\n", count,
        reached, bench.liquid.getNumParticles(), active.size(), mismatches);
    if (mismatches != 0 || reached == 0)
        return 1;

    for (const int threads : { 1, defaultThreads }) {
        omp_set_num_threads(threads);
        std::vector<double> oursTimes;
        std::vector<double> referenceTimes;
        for (int r = 0; r < kRepetitions; ++r) {
            oursTimes.push_back(millisecondsOf([&] { bench.update(); }));
            referenceTimes.push_back(
                millisecondsOf([&] { referenceUpdate(index, ref, reference, referenceOut, selected); }));
        }
        const double a = median(oursTimes);
        const double b = median(referenceTimes);
        std::printf(
            "threads %d: ours %.1f ms, reference %.1f ms, ours/reference %.3f  (runs ours", threads, a, b, a / b);
        for (const double t : oursTimes)
            std::printf(" %.1f", t);
        std::printf("; reference");
        for (const double t : referenceTimes)
            std::printf(" %.1f", t);
        std::printf(")\n");
    }
    return 0;
}
