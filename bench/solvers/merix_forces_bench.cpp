// The main liquid's colour-gradient pass and its explicit pass with CSS against plain loops, per particle, at one
// thread and at every core: a jittered cubic lattice (spacing 0.01, cubic spline, about 33 neighbours within two
// spacings) of 46³ ≈ 10^5 or 100³ = 10^6 particles, cut along x into layers ten spacings thick that belong in turn
// to two main liquids of equal rest density, whose own and external lists the collider stored; Newtonian
// viscosity, gravity, a shear flow with noise and, for the explicit pass, the colour gradients of the pass.
// - computeColorGradientFluid and computeExplicitAccelerationsFluid of both liquids, the two lists run together
//   in one merged execution, as the liquids' composite step runs them in a simulation step,
// - beside the same sums written as plain OpenMP loops over std::vector columns and CSR lists of the same
//   neighbours, in the same float arithmetic: the colour gradient over the other liquid's neighbours; viscosity,
//   the continuum surface stress over all liquid neighbours and gravity for the explicit pass.
// Both sides produce the same colour gradients and accelerations (checked before timing).

#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "jittered_lattice.h"
#include "plain_newtonian.h"
#include "solvers/sph_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace MerixForcesBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;
using Merix::Bench::DefaultThreads;

constexpr float kSpacing = 0.01f;
constexpr int kLayer = 10;

class SlabLiquid : public Core::MerixSolver
{
public:
    explicit SlabLiquid(std::uint32_t id)
        : Core::MerixSolver(nullptr)
    {
        initializeProperties();
        m_objectMask = 0x0B;
        setUniqueID(id);
        setSpacing(kSpacing);
        setRestDensity(1000.0);
        setMass();
        setCohesionModel(CohesionModel::CSS);
        setViscosityModel(ViscosityModel::Newtonian);
        updateHasColorGradientBuffer();
    }
    vec3f* positions() { return m_positions.data(); }
    vec3f* velocities() { return m_velocities.data(); }
    const vec3f* accelerations() const { return m_accelerations.data(); }
    const vec3f* gradients() const { return colorGradients().data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
};

/// Adds particle i's stored neighbours to the CSR lists: those of the liquid's own list to `own` and those of the
/// other liquid's blocks to `other`, as indices into the slab's columns (`self` and `peer` are the liquids' first
/// indices there).
void appendLists(const SlabLiquid& liquid, const SlabLiquid& peer, std::size_t i, std::uint32_t self,
    std::uint32_t peerStart, std::vector<std::uint32_t>& own, std::vector<std::uint32_t>& other)
{
    const Core::NeighborIndices record = liquid.m_ownNeighbors[i];
    for (std::uint16_t k = 0; k < record.m_size; ++k)
        own.push_back(self + record.m_indices[k]);
    if ((record.m_flags & Core::NeighborIndices::ExternalFluid) == 0)
        return;
    const Core::ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
    const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
    info.forEachGroup(
        0, end, [&](const Core::ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            if (object != &peer)
                return;
            const Core::NeighborList list { info.m_bytes + offset + Core::ExternalNeighborInfo::kHeaderBytes, n };
            for (std::size_t k = 0; k < list.size(); ++k)
                other.push_back(peerStart + list[k]);
        });
}

/// The two liquids in the collider, and the plain loops' copies: columns over both liquids (A first) and two CSR
/// lists per particle, the own liquid's neighbours and the other liquid's.
struct Slab
{
    explicit Slab(int side)
    {
        const std::size_t total = static_cast<std::size_t>(side) * side * side;
        std::vector<vec3f> lattice(total);
        Merix::Bench::fillJitteredLattice(lattice.data(), side, kSpacing);
        std::array<std::vector<vec3f>, 2> parts;
        for (const vec3f& p : lattice)
            parts[static_cast<int>(std::lround(p[0] / kSpacing)) / kLayer % 2].push_back(p);
        for (int k = 0; k < 2; ++k) {
            SlabLiquid& liquid = *liquids[k];
            liquid.resizeParticlesVector(parts[k].size(), false);
            std::copy(parts[k].begin(), parts[k].end(), liquid.positions());
            liquid.setSortingConsistentWithCollider(false, false);
            collider.addFluidToCollider(&liquid);
            liquid.setCollider(&collider);
            liquid.updateStoredNeighborMask();
        }
        collider.step();

        // A shear flow with noise, after the collider's re-sort; viscosity sources, gravity.
        std::mt19937 random(17);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        for (SlabLiquid* liquid : liquids) {
            vec3f* x = liquid->positions();
            vec3f* v = liquid->velocities();
            for (std::size_t i = 0; i < liquid->getNumParticles(); ++i)
                v[i] = vec3f(3.0f * x[i][1] + noise(random), noise(random), noise(random));
            liquid->preprocess();
            if (auto list = liquid->fillViscosityBuffer(state))
                list->execute();
            Core::ConnectionSlotInterface::connect_throw(
                &gravity.forceFieldOutputSlot(), &liquid->forceFieldInputSlot());
            liquid->prepareForceFieldsForParticleAccelerationAccess();
        }
        gravityAcceleration = a.totalParticleAcceleration(0);

        const auto countA = static_cast<std::uint32_t>(a.getNumParticles());
        ownOffsets.assign(1, 0);
        otherOffsets.assign(1, 0);
        std::size_t interface = 0;
        for (int k = 0; k < 2; ++k) {
            SlabLiquid& liquid = *liquids[k];
            const SlabLiquid& peer = *liquids[1 - k];
            for (std::size_t i = 0; i < liquid.getNumParticles(); ++i) {
                positions.push_back(liquid.positions()[i]);
                velocities.push_back(liquid.velocities()[i]);
                appendLists(liquid, peer, i, k == 0 ? 0 : countA, k == 0 ? countA : 0, ownIndices, otherIndices);
                interface += otherIndices.size() > otherOffsets.back() ? 1 : 0;
                ownOffsets.push_back(static_cast<std::uint32_t>(ownIndices.size()));
                otherOffsets.push_back(static_cast<std::uint32_t>(otherIndices.size()));
            }
        }
        count = positions.size();
        averageNeighbors = static_cast<double>(ownIndices.size() + otherIndices.size()) / static_cast<double>(count);
        interfaceShare = static_cast<double>(interface) / static_cast<double>(count);
        gradients.assign(count, vec3f(0.0f, 0.0f, 0.0f));
        accelerations.assign(count, vec3f(0.0f, 0.0f, 0.0f));
    }
    ~Slab()
    {
        for (SlabLiquid* liquid : liquids) {
            collider.removeFluidFromCollider(liquid);
            liquid->setCollider(nullptr);
        }
    }

    SlabLiquid a { 1 };
    SlabLiquid b { 2 };
    std::array<SlabLiquid*, 2> liquids { &a, &b };
    Core::Gravity gravity;
    Merix::Test::SteppedCollider collider;
    Core::ParticleWorldState state;
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<std::uint32_t> ownOffsets;
    std::vector<std::uint32_t> ownIndices;
    std::vector<std::uint32_t> otherOffsets;
    std::vector<std::uint32_t> otherIndices;
    std::vector<vec3f> gradients;
    std::vector<vec3f> accelerations;
    vec3f gravityAcceleration;
    std::size_t count = 0;
    double averageNeighbors = 0.0;
    double interfaceShare = 0.0;
    double plainMaxAcceleration = 0.0;
    double plainViscosityLimit = 0.0;
};

Slab& slab(int side)
{
    // Left to the end of the process: the pooled neighbour storage the collider frees is a static created after
    // this map, so destroying the slabs at exit would free into a pool that is already gone.
    static auto* slabs = new std::map<int, std::unique_ptr<Slab>>();
    std::unique_ptr<Slab>& instance = (*slabs)[side];
    if (!instance)
        instance = std::make_unique<Slab>(side);
    return *instance;
}

/// The kernel constants both plain loops read: 1/H and C of the cubic spline at the slab's spacing.
struct PlainKernel
{
    explicit PlainKernel(const SlabLiquid& liquid)
        : inverseRadius(liquid.cubicSplineKernels().own().inverseSupportRadius())
        , coefficient(liquid.cubicSplineKernels().own().radiusAgnosticGradientCoefficient())
    { }
    /// C f'(q) d / |d|, zero at 1e-6 and below and from q = 1 on.
    vec3f gradient(const vec3f& d) const
    {
        const float r = d.length();
        const float g = r > 1e-6f ? coefficient * Merix::Core::ViscosityKernel::wPrime(r * inverseRadius) / r : 0.0f;
        return d * g;
    }
    float inverseRadius;
    float coefficient;
};

void plainColorGradients(Slab& s, int threads)
{
    const PlainKernel kernel(s.a);
    // Equal rest densities: the weight 2 ρ_i / (ρ_i + ρ_j) of every pair.
    const double rho = s.a.restDensity();
    const float weight = 2.0f * static_cast<float>(rho / (rho + s.b.restDensity()));
    const vec3f* x = s.positions.data();
    const std::uint32_t* offsets = s.otherOffsets.data();
    const std::uint32_t* indices = s.otherIndices.data();
    vec3f* out = s.gradients.data();
    const auto count = static_cast<std::ptrdiff_t>(s.count);
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        vec3f sum(0.0f, 0.0f, 0.0f);
        for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k)
            sum += kernel.gradient(x[i] - x[indices[k]]) * weight;
        out[i] = sum;
    }
}

/// Σ T_j w over one CSR list, with G += w; T_j w = φ_j (|n_j|² w − n_j (n_j · w)).
void addStress(const PlainKernel& kernel, float sigma, const vec3f* x, const vec3f* n, std::size_t i,
    const std::uint32_t* begin, const std::uint32_t* end, vec3f& stress, vec3f& gradient)
{
    for (const std::uint32_t* j = begin; j != end; ++j) {
        const vec3f w = kernel.gradient(x[i] - x[*j]);
        const vec3f nJ = n[*j];
        const float squared = nJ.squaredLength();
        const float length = std::sqrt(squared);
        const float phi = length > 0.0f ? sigma / length : 0.0f;
        stress += (w * squared - nJ * nJ.dot(w)) * phi;
        gradient += w;
    }
}

void plainExplicitAccelerations(Slab& s, int threads)
{
    const PlainKernel kernel(s.a);
    const Merix::Bench::PlainNewtonian viscosity(s.a);
    const double sigma = s.a.surfaceTensionCoefficient();
    const auto sigmaF = static_cast<float>(sigma);
    const double rho = s.a.restDensity();
    const vec3f g = s.gravityAcceleration;
    const vec3f* x = s.positions.data();
    const vec3f* v = s.velocities.data();
    const vec3f* n = s.gradients.data();
    const std::uint32_t* ownOffsets = s.ownOffsets.data();
    const std::uint32_t* own = s.ownIndices.data();
    const std::uint32_t* otherOffsets = s.otherOffsets.data();
    const std::uint32_t* other = s.otherIndices.data();
    vec3f* out = s.accelerations.data();
    const auto count = static_cast<std::ptrdiff_t>(s.count);
    double maxSquared = 0.0;
    double minTime = std::numeric_limits<double>::max();
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(max : maxSquared) reduction(min : minTime)
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        vec3f stress(0.0f, 0.0f, 0.0f);
        vec3f gradient(0.0f, 0.0f, 0.0f);
        addStress(kernel, sigmaF, x, n, i, own + ownOffsets[i], own + ownOffsets[i + 1], stress, gradient);
        addStress(kernel, sigmaF, x, n, i, other + otherOffsets[i], other + otherOffsets[i + 1], stress, gradient);
        const vec3f nI = n[i];
        const float length = nI.length();
        const float phiI = length >= 1e-6f ? static_cast<float>(sigma / static_cast<double>(length)) : 0.0f;
        const vec3f tensorG = (gradient * nI.squaredLength() - nI * nI.dot(gradient)) * phiI;
        vec3f surface;
        for (int k = 0; k < 3; ++k)
            surface[k] = static_cast<float>(static_cast<double>(stress[k] + tensorG[k]) / rho);

        vec3f sum(0.0f, 0.0f, 0.0f);
        float speed = 0.0f;
        for (std::uint32_t k = ownOffsets[i]; k < ownOffsets[i + 1]; ++k)
            viscosity.add(x[i] - x[own[k]], v[i] - v[own[k]], sum, speed);
        for (std::uint32_t k = otherOffsets[i]; k < otherOffsets[i + 1]; ++k)
            viscosity.add(x[i] - x[other[k]], v[i] - v[other[k]], sum, speed);
        vec3f viscous;
        for (int k = 0; k < 3; ++k)
            viscous[k] = static_cast<float>(static_cast<double>(sum[k]) / rho);
        const float viscousSquared = viscous.squaredLength();
        const double time = static_cast<double>(viscousSquared) < 2.220446049250313e-15
            ? std::numeric_limits<double>::max()
            : static_cast<double>(speed) / static_cast<double>(viscousSquared);

        const vec3f a = (viscous + g) + surface;
        out[i] = a;
        maxSquared = std::max(maxSquared, static_cast<double>(a.squaredLength()));
        minTime = std::min(minTime, time);
    }
    s.plainMaxAcceleration = std::sqrt(maxSquared);
    s.plainViscosityLimit = 0.5 * std::sqrt(minTime);
}

/// Both liquids' lists of one pass in one merged execution, as CompositeDeferredSolverStep runs them.
template <class Build>
void runMerged(Slab& s, int threads, Build&& build)
{
    const DefaultThreads scope(threads);
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    for (SlabLiquid* liquid : s.liquids)
        queues.push_back(build(*liquid));
    ParallelUtils::mergedExecution(queues);
}

void merixColorGradients(Slab& s, int threads)
{
    runMerged(s, threads, [&](SlabLiquid& liquid) { return liquid.computeColorGradientFluid(s.state); });
}

void merixExplicitAccelerations(Slab& s, int threads)
{
    runMerged(s, threads, [&](SlabLiquid& liquid) { return liquid.computeExplicitAccelerationsFluid(s.state); });
}

bool close(const vec3f& a, const vec3f& b, float scale)
{
    return (a - b).length() <= 1e-4f * scale;
}

/// Both sides give the same gradients and accelerations, the explicit pass over the plain loop's gradients.
void checkEqual(int side)
{
    static std::map<int, bool> checked;
    if (checked[side])
        return;
    Slab& s = slab(side);
    plainColorGradients(s, 1);
    merixColorGradients(s, 1);
    float largest = 0.0f;
    for (const vec3f& n : s.gradients)
        largest = std::max(largest, n.length());
    bool equal = largest > 0.0f;
    std::size_t global = 0;
    for (const SlabLiquid* liquid : s.liquids)
        for (std::size_t i = 0; i < liquid->getNumParticles(); ++i, ++global)
            equal = equal && close(liquid->gradients()[i], s.gradients[global], largest);

    plainExplicitAccelerations(s, 1);
    merixExplicitAccelerations(s, 1);
    largest = 0.0f;
    for (const vec3f& a : s.accelerations)
        largest = std::max(largest, a.length());
    global = 0;
    for (const SlabLiquid* liquid : s.liquids)
        for (std::size_t i = 0; i < liquid->getNumParticles(); ++i, ++global)
            equal = equal && close(liquid->accelerations()[i], s.accelerations[global], largest);
    const double maxAcceleration = std::max(s.a.maxAcceleration(), s.b.maxAcceleration());
    equal = equal && std::abs(maxAcceleration - s.plainMaxAcceleration) <= 1e-4 * maxAcceleration;
    if (!equal) {
        std::fprintf(stderr, "merix_forces_bench: the colour gradients or accelerations differ\n");
        std::abort();
    }
    checked[side] = true;
}

template <void (*Pass)(Slab&, int)>
void run(benchmark::State& state)
{
    const auto side = static_cast<int>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    checkEqual(side);
    Slab& s = slab(side);
    for (auto _ : state) {
        Pass(s, threads);
        benchmark::ClobberMemory();
    }
    state.counters["particles"] = static_cast<double>(s.count);
    state.counters["neighbors"] = s.averageNeighbors;
    state.counters["interface"] = s.interfaceShare;
    state.counters["per_particle"] = benchmark::Counter(
        static_cast<double>(s.count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(run<plainColorGradients>)
    ->Name("BM_PlainOmpColorGradients")
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run<merixColorGradients>)
    ->Name("BM_MerixColorGradients")
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run<plainExplicitAccelerations>)
    ->Name("BM_PlainOmpExplicitCss")
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(run<merixExplicitAccelerations>)
    ->Name("BM_MerixExplicitCss")
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace MerixForcesBench
