#pragma once

// The particle loop of the particle rigid-body world and the body selection, for the files that run passes.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace Merix::Core {

/// Which worker counts a sample on several workers: the one whose box holds it, upper faces open
/// (MPI::ownsPosition). These tell it for a box of samples.
namespace PrbOwnership {

/// Whether the box can own a point of `reach`.
inline bool mayOwn(const AABB& box, const AABB& reach)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(reach.max()[axis] >= box.min()[axis] && reach.min()[axis] < box.max()[axis]))
            return false;
    return true;
}

/// Whether the box owns every point of `reach`.
inline bool ownsAll(const AABB& box, const AABB& reach)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(box.min()[axis] <= reach.min()[axis] && reach.max()[axis] < box.max()[axis]))
            return false;
    return true;
}

} // namespace PrbOwnership

template <class Keep>
void ParticleRigidBodyWorld::collectBodies(const Keep& keep, std::vector<ParticleRigidBodyObject*>& bodies) const
{
    bodies.clear();
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    for (const std::unique_ptr<Node>& node : manager->objects()) {
        auto* rigid = dynamic_cast<SphRigid*>(node.get());
        if (!rigid || rigid->excludeFromRBSimulation() || !rigid->particleRigidBodyObject())
            continue;
        if (keep(*rigid))
            bodies.push_back(rigid->particleRigidBodyObject());
    }
}

namespace ParticleLoopDetail {

/// The loop's arrays (totals, a worker's received totals, the chunks' partials) live in one scratch block, each
/// array on its own cache lines.
constexpr std::size_t kLine = 64;

inline std::size_t arrayStride(std::size_t count, std::size_t itemBytes)
{
    return (count * itemBytes + kLine - 1) / kLine * kLine;
}

} // namespace ParticleLoopDetail

/// The contact-count pass: every particle's pressure starts the step at 0, its contacts' kind (wet or dry) is
/// decided, and the particles with neighbours of other solids are counted; the reset rides along, so the contact
/// iteration's start values cost no pass.
struct ContactCountKernel
{
    void operator()(ParticleRigidBodyObject&, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
        std::uint64_t& count) const
    {
        extension.pressure()[i] = 0.0f;
        const bool hasNeighbors = extension.particleHasNeighbors(static_cast<std::uint64_t>(i));
        extension.updateContactKind(static_cast<std::uint32_t>(i), hasNeighbors);
        if (hasNeighbors)
            ++count;
    }
    static void fold(std::uint64_t& into, const std::uint64_t& from) { into += from; }
};

/// The predicted-speed pass: the largest speed a particle reaches after dt under this step's accelerations.
struct PredictedSpeedKernel
{
    double dt;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t i,
        double& speed) const
    {
        const Math::vec3f& p = extension.positions()[i];
        const Math::vec3d u = body.predictedParticleVelocity(Math::vec3d(p[0], p[1], p[2]), dt);
        const double s = std::sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
        // A NaN never replaces the maximum.
        if (s > speed)
            speed = s;
    }
    static void fold(double& into, const double& from)
    {
        if (from > into)
            into = from;
    }
};

template <class T, class Map, class Fold, class Apply>
void ParticleRigidBodyWorld::parallelForAllParticles(const Map& map, const Fold& fold, const Apply& apply,
    const T& identity, const std::vector<ParticleRigidBodyObject*>& bodies, const std::vector<ParticleChunk>& chunks)
{
    static_assert(std::is_trivially_copyable_v<T>, "per-body totals travel between workers as raw bytes");
    static_assert(alignof(T) <= ParticleLoopDetail::kLine);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();

    const std::size_t count = bodies.size();
    // Nothing to hand out and nothing every worker would need to exchange.
    if (count == 0)
        return;
    const int threads = OMP::get_max_threads();
    const std::size_t stride = ParticleLoopDetail::arrayStride(count, sizeof(T));
    // Slot 0: the result, slot 1: an array received from another worker, then one partial per chunk, whichever
    // thread takes it: the partials are folded in chunk order, so the totals do not depend on the threads' timing.
    const std::size_t partialBytes = ParticleLoopDetail::arrayStride(chunks.size(), sizeof(T));
    const std::size_t bytes = stride * 2 + partialBytes + ParticleLoopDetail::kLine;
    if (m_loopScratch.size() < bytes)
        m_loopScratch.resize(bytes);
    unsigned char* base = m_loopScratch.data();
    base += (ParticleLoopDetail::kLine - reinterpret_cast<std::uintptr_t>(base) % ParticleLoopDetail::kLine)
        % ParticleLoopDetail::kLine;
    T* result = reinterpret_cast<T*>(base);
    std::uninitialized_fill_n(result, count, identity);
    T* partials = reinterpret_cast<T*>(base + stride * 2);

    {
        ParallelUtils::OpList<unsigned char> list(threads);
        const AABB ownership = MPI::World::Instance()->ownWorkerNode().m_ownershipAABB;
        list.map(
            chunks.size(),
            [&map, &bodies, &chunks, &ownership, &identity, partials](std::size_t c) {
                const ParticleChunk& chunk = chunks[c];
                ParticleRigidBodyObject& body = *bodies[chunk.solidIndex];
                ParticleRigidBodySamplingExtension& extension = *chunk.extension;
                // The accumulator stays in a register for the whole run.
                T accumulator = identity;
                if (!chunk.partlyOwned) {
                    for (std::uint32_t i = chunk.begin; i < chunk.end; ++i)
                        map(body, extension, static_cast<std::int32_t>(i), accumulator);
                } else {
                    // The samples other workers' boxes hold are theirs: counted there, with the liquid around them.
                    const Math::vec3f* positions = extension.positions();
                    for (std::uint32_t i = chunk.begin; i < chunk.end; ++i)
                        if (MPI::ownsPosition(ownership, positions[i].data()))
                            map(body, extension, static_cast<std::int32_t>(i), accumulator);
                }
                ::new (static_cast<void*>(partials + c)) T(accumulator);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }
    for (std::size_t c = 0; c < chunks.size(); ++c)
        fold(result[chunks[c].solidIndex], static_cast<const T&>(partials[c]));

    MPI::World* world = MPI::World::Instance();
    if (world->implementation().supportsDistributedComputation() && world->workerNodes().size() > 1) {
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
        world->ownWorkerNode().m_loadBalancingMetric += elapsed.count();
        T* received = reinterpret_cast<T*>(base + stride);
        const unsigned long arrayBytes = static_cast<unsigned long>(count * sizeof(T));
        world->queueRunInMPIThread([world, &fold, result, received, count, arrayBytes] {
            MPI::WorldInterface& backend = world->implementation();
            auto* bytesOfResult = reinterpret_cast<unsigned char*>(result);
            const auto workers = static_cast<unsigned int>(world->workerNodes().size());
            if (world->ownNodeRank() == 0) {
                for (unsigned int worker = 1; worker < workers; ++worker) {
                    backend.receiveData(reinterpret_cast<unsigned char*>(received), arrayBytes, worker);
                    for (std::size_t k = 0; k < count; ++k)
                        fold(result[k], static_cast<const T&>(received[k]));
                }
            } else {
                backend.sendData(bytesOfResult, arrayBytes, 0);
            }
            backend.broadcastData(bytesOfResult, arrayBytes, 0);
        });
        world->waitForMessages("Reducing per-rigid data");
    }

    for (std::size_t k = 0; k < count; ++k)
        apply(*bodies[k], static_cast<const T&>(result[k]));
}

// The contact kernels. Per-particle data and the four-lane neighbour sums are single precision, per-solid
// quantities double precision; a last set of one to three neighbours is padded with far-away lanes of volume 0.
namespace PrbContact {

using Math::simd_float4;
using Math::vec3d;
using Math::vec3f;
using Math::vec3s;

constexpr float kFarAway = 9999999.0f;
constexpr float kSmallDistance = 1e-6f;
constexpr double kEpsilon = ParticleRigidBodyObject::kEpsilon;

/// The cubic spline constants of the level of particle i's cell, used for every neighbour of i, and how far a wet
/// particle's kernel is moved out (0 for a dry one): its neighbours are met at their distance less `shift`.
struct SplineConstants
{
    float invSupport;
    float norm;
    float gradientNorm;
    float shift;
};

/// The support radius h = κ·s of the level, in single precision.
inline float supportRadius(const RigidParticleSubsampling& cell)
{
    const UniformRigidSampling& level = *cell.sampling();
    return static_cast<float>(level.kernelRadiusFactor() * level.getSpacing());
}

/// A wet particle (its contacts made with liquid within its reach) keeps other solids a liquid layer off: the contact
/// kernel moved out by kWetContactShift of its support rests where a liquid particle fits between the two walls.
inline SplineConstants splineConstants(const RigidParticleSubsampling& cell, bool wet)
{
    const UniformRigidSampling& level = *cell.sampling();
    const float inv = level.invSupportRadius();
    const float norm = level.kernelNorm();
    const float shift = wet ? RigidParticleSubsampling::kWetContactShift * supportRadius(cell) : 0.0f;
    return { inv, norm, norm * inv, shift };
}

/// The kernel's argument q of a neighbour at distance r.
inline simd_float4 kernelArgument(simd_float4 r, const SplineConstants& k)
{
    return Math::max(r - simd_float4(k.shift), simd_float4(0.0f)) * simd_float4(k.invSupport);
}

inline simd_float4 splineValue(simd_float4 q)
{
    const simd_float4 q2 = q * q;
    const simd_float4 inner = simd_float4(6.0f) * (q2 * q - q2) + simd_float4(1.0f);
    const simd_float4 rest = simd_float4(1.0f) - q;
    const simd_float4 outer = simd_float4(2.0f) * rest * rest * rest;
    return Math::select(q < simd_float4(0.5f), inner, Math::select(q < simd_float4(1.0f), outer, simd_float4(0.0f)));
}

inline simd_float4 splineDerivative(simd_float4 q)
{
    const simd_float4 inner = (simd_float4(18.0f) * q - simd_float4(12.0f)) * q;
    const simd_float4 rest = simd_float4(1.0f) - q;
    const simd_float4 outer = simd_float4(-6.0f) * rest * rest;
    return Math::select(q < simd_float4(0.5f), inner, Math::select(q < simd_float4(1.0f), outer, simd_float4(0.0f)));
}

/// σ_g·w′(q)/r, 0 for r ≤ 1e-6.
inline simd_float4 gradientFactor(simd_float4 r, const SplineConstants& k)
{
    const simd_float4 safe = Math::max(r, simd_float4(kSmallDistance));
    const simd_float4 g = simd_float4(k.gradientNorm) * splineDerivative(kernelArgument(r, k)) / safe;
    return Math::select(r > simd_float4(kSmallDistance), g, simd_float4(0.0f));
}

inline float splineValue(float q)
{
    if (q < 0.5f)
        return 6.0f * (q * q * q - q * q) + 1.0f;
    if (q < 1.0f)
        return 2.0f * (1.0f - q) * (1.0f - q) * (1.0f - q);
    return 0.0f;
}

inline float gradientFactor(float r, const SplineConstants& k)
{
    if (!(r > kSmallDistance))
        return 0.0f;
    const float q = std::max(r - k.shift, 0.0f) * k.invSupport;
    float derivative = 0.0f;
    if (q < 0.5f)
        derivative = (18.0f * q - 12.0f) * q;
    else if (q < 1.0f)
        derivative = -6.0f * (1.0f - q) * (1.0f - q);
    return k.gradientNorm * derivative / r;
}

inline float sumLanes(simd_float4 v)
{
    return ((v.lane(0) + v.lane(1)) + v.lane(2)) + v.lane(3);
}

inline simd_float4 dot(const vec3s& a, const vec3s& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline vec3s cross(const vec3s& a, const vec3s& b)
{
    return vec3s(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

inline vec3s broadcast(const vec3f& v)
{
    return vec3s(simd_float4(v[0]), simd_float4(v[1]), simd_float4(v[2]));
}

inline vec3f toFloat(const vec3d& v)
{
    return vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

inline vec3d toDouble(const vec3f& v)
{
    return vec3d(v[0], v[1], v[2]);
}

inline vec3d sumLanes(const vec3s& v)
{
    return vec3d(sumLanes(v[0]), sumLanes(v[1]), sumLanes(v[2]));
}

/// The solid's world position, about which its body measures.
inline vec3d solidCentre(const ParticleRigidBodyObject& body)
{
    return -body.relativePosition(vec3d(0.0, 0.0, 0.0));
}

/// Four neighbours of one group: positions, volume scales and indices; padding lanes lie far away with volume 0
/// and index 0.
struct FourNeighbors
{
    vec3s x;
    simd_float4 volume;
    std::uint32_t index[4];
    int count;
};

/// Calls `body(four)` for the group's neighbours four at a time.
template <class Body>
inline void forEachFour(const RigidParticleSubsampling& cell, const NeighborList& list, Body&& body)
{
    const Math::vec3f* positions = cell.positionRef().data();
    const float* volumes = cell.volumeScales();
    const std::size_t n = list.size();
    FourNeighbors four;
    std::size_t k = 0;
    // Lanes are built in registers: stores into a small array read back as one vector would stall.
    for (; k + 4 <= n; k += 4) {
        for (int lane = 0; lane < 4; ++lane)
            four.index[lane] = list[k + static_cast<std::size_t>(lane)];
        const vec3f& a = positions[four.index[0]];
        const vec3f& b = positions[four.index[1]];
        const vec3f& c = positions[four.index[2]];
        const vec3f& d = positions[four.index[3]];
        four.x = vec3s(simd_float4(a[0], b[0], c[0], d[0]), simd_float4(a[1], b[1], c[1], d[1]),
            simd_float4(a[2], b[2], c[2], d[2]));
        four.volume = simd_float4(
            volumes[four.index[0]], volumes[four.index[1]], volumes[four.index[2]], volumes[four.index[3]]);
        four.count = 4;
        body(four);
    }
    if (k < n) {
        four.count = static_cast<int>(n - k);
        const vec3f far(kFarAway, kFarAway, kFarAway);
        vec3f p[4] = { far, far, far, far };
        float v[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        for (int lane = 0; lane < 4; ++lane) {
            four.index[lane] = 0;
            if (lane < four.count) {
                const std::uint32_t j = list[k + static_cast<std::size_t>(lane)];
                four.index[lane] = j;
                p[lane] = positions[j];
                v[lane] = volumes[j];
            }
        }
        four.x = vec3s(simd_float4(p[0][0], p[1][0], p[2][0], p[3][0]), simd_float4(p[0][1], p[1][1], p[2][1], p[3][1]),
            simd_float4(p[0][2], p[1][2], p[2][2], p[3][2]));
        four.volume = simd_float4(v[0], v[1], v[2], v[3]);
        body(four);
    }
}

/// Calls `body(x, v, volume)` for the group's neighbours four at a time, with their velocities: the cell's
/// "Velocity" items while its solid moves its particles one by one, else the solid's motion at the positions.
template <class Body>
inline void forEachFourWithVelocities(const RigidParticleSubsampling& cell, const NeighborList& list, Body&& body)
{
    const Math::vec3f* velocities = cell.boundaryVelocities();
    const bool readVelocities = velocities && cell.baseRigid()->useParticleVelocities();
    const Rigid& rigid = *cell.baseRigid();
    forEachFour(cell, list, [&](const FourNeighbors& four) {
        if (readVelocities) {
            // Padding lanes read particle 0: a finite velocity that their zero volume and far position cancel.
            const vec3f& a = velocities[four.index[0]];
            const vec3f& b = velocities[four.index[1]];
            const vec3f& c = velocities[four.index[2]];
            const vec3f& d = velocities[four.index[3]];
            const vec3s v(simd_float4(a[0], b[0], c[0], d[0]), simd_float4(a[1], b[1], c[1], d[1]),
                simd_float4(a[2], b[2], c[2], d[2]));
            body(four.x, v, four.volume);
        } else {
            body(four.x, rigid.pointVelocitySimd(four.x), four.volume);
        }
    });
}

/// Calls `visit(cell, list)` for every rigid group of particle i of `cell` whose cell has a non-zero object mask
/// and whose solid is not excluded, in stored order.
template <class Visit>
inline void forEachAdmittedGroup(const RigidParticleSubsampling& cell, std::uint32_t i, Visit&& visit)
{
    const ExternalNeighborInfo& external = cell.m_externalNeighbors[i];
    const std::uint16_t begin = std::min(external.m_firstRigidGroup, external.m_size);
    external.forEachGroup(begin, external.m_size,
        [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            const auto* other = static_cast<const RigidParticleSubsampling*>(object);
            // Qualified: the cell's own mask, without a virtual call per group.
            if (other->RigidParticleSubsampling::objectMask() == 0 || other->baseRigid()->excludeFromRBSimulation())
                return;
            visit(*other, NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count });
        });
}

/// What every contact kernel reads of particle i before it visits its neighbours: its cell with the cell's
/// spline constants, its solid, and its position, also in all four lanes. Inline reads only: a kernel that
/// leaves a field unused pays nothing for it.
struct ContactParticle
{
    const RigidParticleSubsampling& cell;
    const SphRigid& rigid;
    SplineConstants k;
    vec3f xi;
    vec3s xi4;
};

inline ContactParticle contactParticle(
    const ParticleRigidBodyObject& body, const ParticleRigidBodySamplingExtension& extension, std::uint32_t i)
{
    const RigidParticleSubsampling& cell = *extension.cell();
    const vec3f xi = extension.positions()[i];
    return { cell, *body.rigid(), splineConstants(cell, extension.particleIsWet(i)), xi, broadcast(xi) };
}

inline bool isDynamic(const Rigid& rigid)
{
    return rigid.rigidType() == Rigid::dynamic;
}

/// Per-body totals of the preparation.
struct SolverSystemTotals
{
    std::uint64_t numContactPoints = 0;
    bool hasSolvableParticles = false;

    static void fold(SolverSystemTotals& into, const SolverSystemTotals& from)
    {
        into.numContactPoints += from.numContactPoints;
        into.hasSolvableParticles = into.hasSolvableParticles || from.hasSolvableParticles;
    }
};

/// Per-body totals of one Jacobi iteration.
struct IterationTotals
{
    double averageDensity = 0.0;
    double maxPressure = 0.0;

    static void fold(IterationTotals& into, const IterationTotals& from)
    {
        into.averageDensity += from.averageDensity;
        into.maxPressure = std::max(into.maxPressure, from.maxPressure);
    }
};

inline void foldForces(ParticleRigidBodyWorld::ForceAndTorque& into, const ParticleRigidBodyWorld::ForceAndTorque& from)
{
    into.force += from.force;
    into.torque += from.torque;
}

/// Source term and diagonal of every contact particle: the density its neighbours of other solids predict
/// under the explicit accelerations, and the particle's density response to a unit pressure on it.
struct PrepareKernel
{
    double dt;
    double restVolume;
    bool useNeighbors;
    bool useMassRatio;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t index,
        SolverSystemTotals& totals) const
    {
        const auto i = static_cast<std::uint32_t>(index);
        if (!extension.particleHasNeighbors(i))
            return;
        const ContactParticle particle = contactParticle(body, extension, i);
        const RigidParticleSubsampling& cell = particle.cell;
        const SphRigid& rigid = particle.rigid;
        const SplineConstants& k = particle.k;
        const vec3f& xi = particle.xi;
        const vec3s& xi4 = particle.xi4;
        const bool dynamic = isDynamic(rigid);
        const vec3d xid = toDouble(xi);
        const vec3d linear = rigid.linearVelocity() + dt * body.m_explicitLinearAcceleration;
        const vec3d angular = rigid.angularVelocity() + dt * body.m_explicitAngularAcceleration;
        const vec3s vi4 = broadcast(toFloat(body.particleVelocity(xid, linear, angular)));
        const double mass = rigid.mass();

        double massRatio = 1.0;
        vec3s gradient(simd_float4(0.0f), simd_float4(0.0f), simd_float4(0.0f));
        simd_float4 divergence(0.0f);
        simd_float4 density(0.0f);
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            const SphRigid& otherRigid = *other.baseRigid();
            const ParticleRigidBodyObject* otherBody = otherRigid.particleRigidBodyObject();
            const bool otherDynamic = isDynamic(otherRigid);
            if (!otherBody || (!dynamic && !otherDynamic))
                return;
            const vec3s v4
                = broadcast(toFloat(otherRigid.linearVelocity() + dt * otherBody->m_explicitLinearAcceleration));
            const vec3s w4
                = broadcast(toFloat(otherRigid.angularVelocity() + dt * otherBody->m_explicitAngularAcceleration));
            const vec3s c4 = broadcast(toFloat(solidCentre(*otherBody)));
            forEachFour(other, list, [&](const FourNeighbors& four) {
                const vec3s d = xi4 - four.x;
                const simd_float4 r = Math::sqrt(dot(d, d));
                const simd_float4 vg = four.volume * gradientFactor(r, k);
                const vec3s vj = v4 + cross(w4, four.x - c4);
                gradient = gradient + vec3s(vg * d[0], vg * d[1], vg * d[2]);
                divergence += vg * dot(vj - vi4, d);
                density += four.volume * simd_float4(k.norm) * splineValue(kernelArgument(r, k));
            });
            if (otherDynamic) {
                const double otherMass = otherRigid.mass();
                massRatio = std::max({ mass / otherMass, otherMass / mass, massRatio });
            }
        });
        if (!useMassRatio || !dynamic)
            massRatio = 1.0;

        const double rho0 = rigid.density();
        const auto predicted = static_cast<float>(rho0 * (static_cast<double>(sumLanes(density)) + restVolume));
        const float source = static_cast<float>(rho0 * static_cast<double>(sumLanes(divergence)))
            + static_cast<float>((rho0 - static_cast<double>(predicted)) / dt);
        extension.error()[i] = source;
        if (source < 0.0f)
            ++totals.numContactPoints;

        // The solid's response to a unit pressure at i.
        const double restVolumeI = extension.particleNormalizedRestVolume(i);
        const vec3d f = -restVolumeI * sumLanes(gradient);
        const vec3d tau = vec3d::crossProduct(body.relativePosition(xid), f);
        vec3d dv(0.0, 0.0, 0.0);
        vec3d dw(0.0, 0.0, 0.0);
        if (dynamic) {
            dw = dt * body.angularAccelerationFromTorque(tau);
            dv = dt * body.linearAccelerationFromForce(f);
            body.clampLinearVector(dv);
            body.clampAngularVector(dw);
        }
        const vec3d dvi = body.particleVelocity(xid, dv, dw);

        const float volumeI = extension.particleNormalizedVolume(i);
        double diagonalSum = 0.0;
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            const SphRigid& otherRigid = *other.baseRigid();
            const ParticleRigidBodyObject* otherBody = otherRigid.particleRigidBodyObject();
            if (!otherBody)
                return;
            const Math::vec3f* positions = other.positionRef().data();
            const float* volumes = other.volumeScales();
            vec3d dvOther(0.0, 0.0, 0.0);
            vec3d dwOther(0.0, 0.0, 0.0);
            if (useNeighbors && isDynamic(otherRigid)) {
                vec3d force(0.0, 0.0, 0.0);
                vec3d torque(0.0, 0.0, 0.0);
                for (std::size_t n = 0; n < list.size(); ++n) {
                    const vec3f& xj = positions[list[n]];
                    const vec3f d = xj - xi;
                    const float g = gradientFactor(d.length(), k);
                    const vec3d fj = toDouble(-(volumes[list[n]] * volumeI * g) * d);
                    force += fj;
                    torque += vec3d::crossProduct(otherBody->relativePosition(toDouble(xj)), fj);
                }
                dwOther = dt * otherBody->angularAccelerationFromTorque(torque);
                dvOther = dt * otherBody->linearAccelerationFromForce(force);
                otherBody->clampLinearVector(dvOther);
                otherBody->clampAngularVector(dwOther);
            }
            for (std::size_t n = 0; n < list.size(); ++n) {
                const vec3f& xj = positions[list[n]];
                const vec3f d = xi - xj;
                const double g = gradientFactor(d.length(), k);
                const vec3d dvj = otherBody->particleVelocity(toDouble(xj), dvOther, dwOther);
                diagonalSum += static_cast<double>(volumes[list[n]]) * g * (dvj - dvi).dot(toDouble(d));
            }
        });

        const double diagonal = -(diagonalSum * rho0) * static_cast<double>(body.m_numContactParticles) * massRatio;
        if (std::abs(static_cast<float>(diagonal)) < 1e-6f || !(diagonal < 0.0)) {
            extension.inverseDiagonal()[i] = 0.0f;
        } else {
            extension.inverseDiagonal()[i] = static_cast<float>(1.0 / diagonal);
            totals.hasSolvableParticles = true;
        }
    }
};

/// One relaxed Jacobi step of particle i: the residual under the current contact accelerations raises its
/// pressure, and its predicted density joins its solid's average.
struct IterationKernel
{
    double dt;
    double omega;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t index,
        IterationTotals& totals) const
    {
        const auto i = static_cast<std::uint32_t>(index);
        if (!extension.particleHasNeighbors(i))
            return;
        const ContactParticle particle = contactParticle(body, extension, i);
        const RigidParticleSubsampling& cell = particle.cell;
        const SphRigid& rigid = particle.rigid;
        const SplineConstants& k = particle.k;
        const vec3f& xi = particle.xi;
        const vec3s& xi4 = particle.xi4;
        const bool dynamic = isDynamic(rigid);
        const vec3s dvi4 = broadcast(toFloat(body.particleVelocity(
            toDouble(xi), dt * body.m_contactLinearAcceleration, dt * body.m_contactAngularAcceleration)));

        simd_float4 rate(0.0f);
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            const SphRigid& otherRigid = *other.baseRigid();
            const ParticleRigidBodyObject* otherBody = otherRigid.particleRigidBodyObject();
            if (!otherBody || (!dynamic && !isDynamic(otherRigid)))
                return;
            const vec3s dv4 = broadcast(toFloat(dt * otherBody->m_contactLinearAcceleration));
            const vec3s dw4 = broadcast(toFloat(dt * otherBody->m_contactAngularAcceleration));
            const vec3s c4 = broadcast(toFloat(solidCentre(*otherBody)));
            forEachFour(other, list, [&](const FourNeighbors& four) {
                const vec3s d = xi4 - four.x;
                const simd_float4 r = Math::sqrt(dot(d, d));
                const vec3s dvj = dv4 + cross(dw4, four.x - c4);
                rate += four.volume * gradientFactor(r, k) * dot(dvj - dvi4, d);
            });
        });

        const double rho0 = rigid.density();
        const double residual = rho0 * static_cast<double>(sumLanes(rate)) + static_cast<double>(extension.error()[i]);
        float& pressure = extension.pressure()[i];
        const double updated
            = static_cast<double>(pressure) + omega * static_cast<double>(extension.inverseDiagonal()[i]) * residual;
        pressure = std::max(static_cast<float>(updated), 0.0f);
        totals.maxPressure = std::max(totals.maxPressure, updated);
        totals.averageDensity += std::max(rho0, rho0 - residual * dt) / static_cast<double>(body.m_numContactParticles);
    }
};

/// The pressure forces on particle i from its own and its neighbours' pressures, into its solid's force and
/// torque. A neighbour cell without contact columns adds nothing.
struct PressureForceKernel
{
    /// One entry per thread: the cell whose extension was looked up last and that extension.
    struct ExtensionCache
    {
        const RigidParticleSubsampling* cell;
        ParticleRigidBodySamplingExtension* extension;
    };
    ExtensionCache* caches;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t index,
        ParticleRigidBodyWorld::ForceAndTorque& totals) const
    {
        const auto i = static_cast<std::uint32_t>(index);
        if (!extension.particleHasNeighbors(i))
            return;
        const ContactParticle particle = contactParticle(body, extension, i);
        const RigidParticleSubsampling& cell = particle.cell;
        const SplineConstants& k = particle.k;
        const vec3f& xi = particle.xi;
        const vec3s& xi4 = particle.xi4;
        const simd_float4 pi(extension.pressure()[i]);
        ExtensionCache& cache = caches[OMP::get_thread_num()];

        vec3s sum(simd_float4(0.0f), simd_float4(0.0f), simd_float4(0.0f));
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            if (cache.cell != &other) {
                cache.cell = &other;
                cache.extension = other.findComponent<ParticleRigidBodySamplingExtension>();
            }
            if (!cache.extension)
                return;
            const float* pressures = cache.extension->pressure();
            forEachFour(other, list, [&](const FourNeighbors& four) {
                const float p0 = pressures[four.index[0]];
                const float p1 = four.count > 1 ? pressures[four.index[1]] : 0.0f;
                const float p2 = four.count > 2 ? pressures[four.index[2]] : 0.0f;
                const float p3 = four.count > 3 ? pressures[four.index[3]] : 0.0f;
                const vec3s d = xi4 - four.x;
                const simd_float4 r = Math::sqrt(dot(d, d));
                const simd_float4 s = four.volume * (pi + simd_float4(p0, p1, p2, p3)) * gradientFactor(r, k);
                sum = sum + vec3s(s * d[0], s * d[1], s * d[2]);
            });
        });
        const vec3d f = -static_cast<double>(extension.particleNormalizedRestVolume(i)) * sumLanes(sum);
        totals.force += f;
        totals.torque += vec3d::crossProduct(body.relativePosition(toDouble(xi)), f);
    }
};

/// Per-body totals of laminar friction: force, torque and the time-step bound.
struct LaminarTotals
{
    ParticleRigidBodyWorld::ForceAndTorque forces;
    double bound = std::numeric_limits<double>::max();

    static void fold(LaminarTotals& into, const LaminarTotals& from)
    {
        foldForces(into.forces, from.forces);
        into.bound = std::min(into.bound, from.bound);
    }
};

/// Coulomb friction of particle i against the weighted mean motion of its neighbours of other solids, capped by
/// an equal share of what would stop the sliding.
struct CoulombFrictionKernel
{
    const double& dt;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t index,
        ParticleRigidBodyWorld::ForceAndTorque& totals) const
    {
        const auto i = static_cast<std::uint32_t>(index);
        if (!extension.particleHasNeighbors(i))
            return;
        const ContactParticle particle = contactParticle(body, extension, i);
        const RigidParticleSubsampling& cell = particle.cell;
        const SphRigid& rigid = particle.rigid;
        const SplineConstants& k = particle.k;
        const vec3f& xi = particle.xi;
        const vec3s& xi4 = particle.xi4;
        const vec3f vi = cell.particleVelocity(i);

        simd_float4 weights(0.0f);
        simd_float4 frictions(0.0f);
        vec3s centre(simd_float4(0.0f), simd_float4(0.0f), simd_float4(0.0f));
        vec3s velocity(simd_float4(0.0f), simd_float4(0.0f), simd_float4(0.0f));
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            const simd_float4 mu(static_cast<float>(other.baseRigid()->rigidFriction()));
            auto lanes = [&](const vec3s& x, const vec3s& v, const simd_float4& volume) {
                const vec3s d = xi4 - x;
                const simd_float4 r = Math::sqrt(dot(d, d));
                const simd_float4 w = simd_float4(k.norm) * splineValue(kernelArgument(r, k)) * volume;
                weights += w;
                frictions += w * mu;
                centre = centre + vec3s(w * x[0], w * x[1], w * x[2]);
                velocity = velocity + vec3s(w * v[0], w * v[1], w * v[2]);
            };
            forEachFourWithVelocities(other, list, lanes);
        });
        const float sw = sumLanes(weights);
        if (std::abs(sw) < 1e-6f)
            return;
        const double swd = sw;
        const vec3d meanPosition = sumLanes(centre) * (1.0 / swd);
        const vec3d meanVelocity = sumLanes(velocity) * (1.0 / swd);
        const float selfWeight = extension.particleNormalizedRestVolume(i) * k.norm;
        const double ownFriction = rigid.rigidFriction();

        vec3d normal = toDouble(xi) - meanPosition;
        const double normalLength = normal.length();
        if (normalLength > 0.0)
            normal = normal * (1.0 / normalLength);
        const vec3d u = toDouble(vi) - meanVelocity;
        const vec3d un = normal.dot(u) * normal;
        const vec3d ut = u - un;
        const double utLength = ut.length();
        const vec3d t = utLength > 0.0 ? ut * (1.0 / utLength) : ut;
        if (t.squaredLength() < kEpsilon)
            return;
        const vec3d r = body.relativePosition(toDouble(xi));
        const vec3d rt = vec3d::crossProduct(r, t);
        const double response = rt.dot(body.m_inverseInertiaTensorWorld * rt);
        if (std::abs(response) < kEpsilon)
            return;
        const double meanFriction = (static_cast<double>(sumLanes(frictions)) + ownFriction * selfWeight)
            / (swd + static_cast<double>(selfWeight));
        const double lambda = std::max(
            -meanFriction * un.length() * dt, -1.0 / (static_cast<double>(body.m_numContactParticles) * response));
        const vec3d f = (lambda / dt) * ut;
        totals.force += f;
        totals.torque += vec3d::crossProduct(r, f);
    }
};

/// Laminar friction of particle i: a viscosity-like force against the relative velocity of its neighbours of
/// other solids, strongest when they slide past, and the time-step bound it allows.
struct LaminarFrictionKernel
{
    const double& coefficient;

    void operator()(ParticleRigidBodyObject& body, ParticleRigidBodySamplingExtension& extension, std::int32_t index,
        LaminarTotals& totals) const
    {
        const auto i = static_cast<std::uint32_t>(index);
        if (!extension.particleHasNeighbors(i))
            return;
        const ContactParticle particle = contactParticle(body, extension, i);
        const RigidParticleSubsampling& cell = particle.cell;
        const SphRigid& rigid = particle.rigid;
        const SplineConstants& k = particle.k;
        const vec3f& xi = particle.xi;
        const vec3s& xi4 = particle.xi4;
        const vec3s vi4 = broadcast(cell.particleVelocity(i));
        const double ownFriction = rigid.rigidFriction();
        const simd_float4 support(supportRadius(cell) + k.shift);
        const simd_float4 zero(0.0f);

        simd_float4 largest(0.0f);
        vec3s sum(zero, zero, zero);
        forEachAdmittedGroup(cell, i, [&](const RigidParticleSubsampling& other, const NeighborList& list) {
            const auto g = static_cast<float>(ownFriction * other.baseRigid()->rigidFriction() * coefficient);
            if (std::abs(g) < 1e-6f)
                return;
            const simd_float4 g4(g);
            auto lanes = [&](const vec3s& x, const vec3s& v, const simd_float4& volume) {
                const vec3s d = xi4 - x;
                const simd_float4 r = Math::sqrt(dot(d, d));
                const vec3s u = vi4 - v;
                const simd_float4 u2 = dot(u, u);
                const simd_float4 speed = Math::sqrt(u2);
                largest = Math::max(largest, Math::select(r < support, u2, zero));
                const simd_float4 inverseR = Math::select(r > zero, simd_float4(1.0f) / r, zero);
                const simd_float4 inverseSpeed = Math::select(speed > zero, simd_float4(1.0f) / speed, zero);
                const simd_float4 alignment = Math::abs(dot(d, u) * inverseR * inverseSpeed);
                const simd_float4 w = volume * g4 * (simd_float4(1.0f) - alignment) * gradientFactor(r, k);
                sum = sum + vec3s(w * u[0], w * u[1], w * u[2]);
            };
            forEachFourWithVelocities(other, list, lanes);
        });

        const vec3d f = body.particleMass(extension.particleNormalizedRestVolume(i)) * sumLanes(sum);
        const vec3d r = body.relativePosition(toDouble(xi));
        const vec3d tau = vec3d::crossProduct(r, f);
        totals.forces.force += f;
        totals.forces.torque += tau;
        const vec3d a = body.particleVelocity(
            toDouble(xi), body.linearAccelerationFromForce(f), body.angularAccelerationFromTorque(tau));
        const double a2 = a.squaredLength();
        if (a2 < kEpsilon)
            return;
        const float m
            = std::max(std::max(largest.lane(0), largest.lane(1)), std::max(largest.lane(2), largest.lane(3)));
        totals.bound = std::min(totals.bound, static_cast<double>(m) / a2);
    }
};

} // namespace PrbContact

} // namespace Merix::Core
