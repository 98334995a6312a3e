// The contact solve and laminar friction of the particle rigid-body world: 100 dynamic cuboids resting on a
// stationary floor, their 71 × 71 bottom particles and the floor's as many below them (about 10^6 contact
// particles, nine neighbours each, in the collider's stored groups). Each pass (the preparation, one pressure
// iteration with the pressure accelerations, one laminar friction pass) runs through the world's particle loop
// beside the same sums as a plain OpenMP loop over CSR std::vector neighbour lists with per-thread per-solid
// accumulators; both are compared before any timing. Threads as OMP_NUM_THREADS says; the pairs alternate.

#include "core/parallel/per_thread_pool.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/particle_rigid_body_world_impl.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/memory_allocators.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3d;
using Math::vec3f;
using World = Core::ParticleRigidBodyWorld;

constexpr int kSide = 71;
constexpr int kGrid = 10;
constexpr std::size_t kCuboids = kGrid * kGrid;
constexpr std::size_t kFace = kSide * kSide;
constexpr float kSpacing = 0.01f;
constexpr float kGap = 0.007f;
constexpr double kStep = 0.001;
constexpr int kContactPairs = 5;
/// Index of the floor in the body list, after the cuboids.
constexpr std::size_t kFloor = kCuboids;

vec3f facePoint(std::size_t cuboid, int a, int b)
{
    const auto gx = static_cast<float>(cuboid % kGrid);
    const auto gy = static_cast<float>(cuboid / kGrid);
    return vec3f((gx * 0.8f) + kSpacing * static_cast<float>(a), (gy * 0.8f) + kSpacing * static_cast<float>(b), 0.0f);
}

/// Every particle's neighbours of the other solid: the lattice points within the support 2s, nine of them inside.
template <class F>
void forEachLatticeNeighbor(int a, int b, F&& f)
{
    for (int da = -1; da <= 1; ++da)
        for (int db = -1; db <= 1; ++db) {
            const int na = a + da;
            const int nb = b + db;
            if (na >= 0 && nb >= 0 && na < kSide && nb < kSide)
                f(static_cast<std::uint32_t>(na * kSide + nb));
        }
}

/// The same data as plain columns: positions per solid, CSR lists of (solid, particle) per particle.
struct PlainContacts
{
    struct Solid
    {
        std::vector<vec3f> positions;
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> neighborSolid;
        std::vector<std::uint32_t> neighborIndex;
        std::vector<float> error;
        std::vector<float> inverseDiagonal;
        std::vector<float> pressure;
        std::uint32_t firstParticle = 0;
    };
    std::vector<Solid> solids;
    /// (solid, particle) of every particle, over all solids.
    std::vector<std::uint32_t> particleSolid;
    std::vector<std::uint32_t> particleIndex;
};

struct ContactScene
{
    ContactScene()
    {
        m_pools.resize(1);
        m_pools[0].reset(Core::PerThreadMemoryPool::kBlockSize);
        Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(&m_pools);
        for (std::size_t s = 0; s <= kCuboids; ++s) {
            auto solid = std::make_unique<Core::SphCuboid>(nullptr);
            const bool floor = s == kFloor;
            solid->setRigidType(floor ? Core::Rigid::stationary : Core::Rigid::dynamic);
            solid->setSpacing(kSpacing);
            const vec3f origin = floor ? vec3f(0.0f, 0.0f, 0.0f) : facePoint(s, 35, 35);
            solid->setPosition(vec3d(origin[0], origin[1], floor ? -kGap : 0.05));
            solid->setMass(floor ? 1000.0 : 10.0 + static_cast<double>(s));
            solid->setRigidFriction(0.5);
            solid->addParticleRigidBodyPhysicsObject();
            Core::RigidParticleSubsampling* cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);
            const std::size_t n = floor ? kCuboids * kFace : kFace;
            cell->particleSet().resize(n);
            cell->resizeNeighborLists(n);
            Core::ParticleRigidBodyObject* body = solid->particleRigidBodyObject();
            body->prepareUpdateStep();
            if (!floor) {
                solid->setLinearVelocity(vec3d(0.2, 0.01 * static_cast<double>(s), -0.3));
                solid->setAngularVelocity(vec3d(0.0, 0.05, 0.01 * static_cast<double>(s)));
                body->m_explicitLinearAcceleration = vec3d(0.0, 0.0, -9.81);
                body->m_contactLinearAcceleration = vec3d(0.0, 0.0, 5.0);
                body->m_contactAngularAcceleration = vec3d(0.1, -0.1, 0.0);
            }
            bodies.push_back(body);
            solids.push_back(std::move(solid));
        }
        for (std::size_t s = 0; s < kCuboids; ++s) {
            Core::RigidParticleSubsampling* cube = cell(s);
            Core::RigidParticleSubsampling* floor = cell(kFloor);
            vec3f* xc = cube->positionRef().data();
            vec3f* xf = floor->positionRef().data();
            for (int a = 0; a < kSide; ++a)
                for (int b = 0; b < kSide; ++b) {
                    const std::size_t i = static_cast<std::size_t>(a * kSide + b);
                    xc[i] = facePoint(s, a, b);
                    xf[s * kFace + i] = facePoint(s, a, b) - vec3f(0.0f, 0.0f, kGap);
                    cube->volumeScales()[i] = 1.0f;
                    cube->kernelSums()[i] = 1.0f;
                    floor->volumeScales()[s * kFace + i] = 1.0f;
                    floor->kernelSums()[s * kFace + i] = 1.0f;
                    Core::ExternalNeighborInfo& up = cube->m_externalNeighbors[i];
                    up.openGroup(floor, true);
                    forEachLatticeNeighbor(
                        a, b, [&](std::uint32_t j) { up.append(static_cast<std::uint32_t>(s * kFace) + j); });
                    cube->m_ownNeighbors[i].finalizeNeighbors(&up);
                    Core::ExternalNeighborInfo& down = floor->m_externalNeighbors[s * kFace + i];
                    down.openGroup(cube, true);
                    forEachLatticeNeighbor(a, b, [&](std::uint32_t j) { down.append(j); });
                    floor->m_ownNeighbors[s * kFace + i].finalizeNeighbors(&down);
                }
        }
        for (std::size_t s = 0; s <= kCuboids; ++s)
            bodies[s]->m_numContactParticles = s == kFloor ? kCuboids * kFace : kFace;
        World::buildParticleChunks(bodies, chunks);
        buildPlain();
    }
    ~ContactScene() { Core::InlineSingleton<Core::GlobalPooledAllocator>::Instance().setPool(nullptr); }

    Core::RigidParticleSubsampling* cell(std::size_t s) const
    {
        return solids[s]->getUniformSamplingForLevel(0)->getSubsampling(0);
    }
    Core::ParticleRigidBodySamplingExtension& extension(std::size_t s) const
    {
        return *cell(s)->findComponent<Core::ParticleRigidBodySamplingExtension>();
    }

    void buildPlain()
    {
        plain.solids.resize(solids.size());
        // Only the floor's neighbours are cuboids; a cuboid's are the floor, found first.
        std::vector<const Core::ParticleColliderInterface*> cells;
        cells.push_back(cell(kFloor));
        for (std::size_t s = 0; s < kCuboids; ++s)
            cells.push_back(cell(s));
        const auto solidOf = [](std::uint32_t position) { return position == 0 ? kFloor : position - 1; };
        std::uint32_t first = 0;
        for (std::size_t s = 0; s < solids.size(); ++s) {
            PlainContacts::Solid& p = plain.solids[s];
            Core::RigidParticleSubsampling* c = cell(s);
            const std::size_t n = c->particleSet().numItems();
            p.positions.assign(c->positionRef().data(), c->positionRef().data() + n);
            p.error.assign(n, 0.0f);
            p.inverseDiagonal.assign(n, 0.0f);
            p.pressure.assign(n, 0.0f);
            p.firstParticle = first;
            first += static_cast<std::uint32_t>(n);
            p.offsets.push_back(0);
            for (std::size_t i = 0; i < n; ++i) {
                const Core::ExternalNeighborInfo& e = c->m_externalNeighbors[i];
                e.forEachGroup(e.m_firstRigidGroup, e.m_size,
                    [&](const Core::ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                        const auto other
                            = static_cast<std::uint32_t>(std::find(cells.begin(), cells.end(), object) - cells.begin());
                        for (std::uint16_t k = 0; k < count; ++k) {
                            p.neighborSolid.push_back(static_cast<std::uint32_t>(solidOf(other)));
                            p.neighborIndex.push_back(e.groupEntry(offset, k));
                        }
                    });
                p.offsets.push_back(static_cast<std::uint32_t>(p.neighborIndex.size()));
                plain.particleSolid.push_back(static_cast<std::uint32_t>(s));
                plain.particleIndex.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }

    Core::GlobalPooledAllocator::MemoryPools m_pools;
    std::vector<std::unique_ptr<Core::SphCuboid>> solids;
    std::vector<Core::ParticleRigidBodyObject*> bodies;
    std::vector<World::ParticleChunk> chunks;
    PlainContacts plain;
    World world { nullptr };
};

ContactScene& contactScene()
{
    static ContactScene scene;
    return scene;
}

// The plain sums, scalar, in the kernels' precision.

struct PlainSpline
{
    float inv = 1.0f / (2.0f * kSpacing);
    float norm = 8.0f / (3.14159265358979323846f * 8.0f);
    float gradient = norm * inv;
    float value(float r) const
    {
        const float q = r * inv;
        if (q < 0.5f)
            return norm * (6.0f * (q * q * q - q * q) + 1.0f);
        if (q < 1.0f)
            return norm * 2.0f * (1.0f - q) * (1.0f - q) * (1.0f - q);
        return 0.0f;
    }
    float factor(float r) const
    {
        if (!(r > 1e-6f))
            return 0.0f;
        const float q = r * inv;
        float d = 0.0f;
        if (q < 0.5f)
            d = (18.0f * q - 12.0f) * q;
        else if (q < 1.0f)
            d = -6.0f * (1.0f - q) * (1.0f - q);
        return gradient * d / r;
    }
};

/// Per-solid motion the plain loops read.
struct PlainMotion
{
    vec3d centre, linear, angular, explicitLinear, explicitAngular, contactLinear, contactAngular;
    Math::matrix33d inverseInertia;
    double mass, density, friction, particleVolume;
    std::uint64_t contacts;
    bool dynamic;
};

std::vector<PlainMotion> plainMotion(const ContactScene& scene)
{
    std::vector<PlainMotion> motion;
    for (std::size_t s = 0; s < scene.solids.size(); ++s) {
        const Core::SphCuboid& solid = *scene.solids[s];
        const Core::ParticleRigidBodyObject& body = *scene.bodies[s];
        motion.push_back({ -body.relativePosition(vec3d(0.0, 0.0, 0.0)), solid.linearVelocity(),
            solid.angularVelocity(), body.m_explicitLinearAcceleration, body.m_explicitAngularAcceleration,
            body.m_contactLinearAcceleration, body.m_contactAngularAcceleration, body.m_inverseInertiaTensorWorld,
            solid.mass(), solid.density(), solid.rigidFriction(), body.m_particleVolume, body.m_numContactParticles,
            solid.rigidType() == Core::Rigid::dynamic });
    }
    return motion;
}

vec3d atPoint(const vec3d& linear, const vec3d& angular, const vec3d& centre, const vec3f& x)
{
    return linear + vec3d::crossProduct(angular, vec3d(x[0], x[1], x[2]) - centre);
}

vec3f toF(const vec3d& v)
{
    return vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

/// Per-solid totals of the plain passes: contact points, density average and largest pressure, force and torque.
struct PlainTotals
{
    double count = 0.0;
    double density = 0.0;
    double largest = 0.0;
    vec3d force { 0.0, 0.0, 0.0 };
    vec3d torque { 0.0, 0.0, 0.0 };
    double bound = 1.7976931348623157e308;
};

template <class Kernel>
void plainLoop(
    const ContactScene& scene, std::vector<PlainTotals>& local, std::vector<PlainTotals>& totals, const Kernel& kernel)
{
    const std::size_t solids = scene.solids.size();
    const int threads = omp_get_max_threads();
    local.assign(static_cast<std::size_t>(threads) * solids, PlainTotals {});
    const long n = static_cast<long>(scene.plain.particleSolid.size());
#pragma omp parallel for schedule(static)
    for (long k = 0; k < n; ++k) {
        const std::uint32_t s = scene.plain.particleSolid[static_cast<std::size_t>(k)];
        const std::uint32_t i = scene.plain.particleIndex[static_cast<std::size_t>(k)];
        kernel(s, i, local[static_cast<std::size_t>(omp_get_thread_num()) * solids + s]);
    }
    totals.assign(solids, PlainTotals {});
    for (int t = 0; t < threads; ++t)
        for (std::size_t s = 0; s < solids; ++s) {
            const PlainTotals& from = local[static_cast<std::size_t>(t) * solids + s];
            PlainTotals& into = totals[s];
            into.count += from.count;
            into.density += from.density;
            into.largest = std::max(into.largest, from.largest);
            into.force += from.force;
            into.torque += from.torque;
            into.bound = std::min(into.bound, from.bound);
        }
}

struct PlainPasses
{
    PlainContacts& plain;
    const std::vector<PlainMotion>& motion;
    PlainSpline k;

    void prepare(std::uint32_t s, std::uint32_t i, PlainTotals& t) const
    {
        PlainContacts::Solid& p = plain.solids[s];
        const PlainMotion& m = motion[s];
        const vec3f xi = p.positions[i];
        const vec3f vi
            = toF(atPoint(m.linear + kStep * m.explicitLinear, m.angular + kStep * m.explicitAngular, m.centre, xi));
        vec3f gradient(0.0f, 0.0f, 0.0f);
        float divergence = 0.0f;
        float sum = 0.0f;
        for (std::uint32_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            const std::uint32_t o = p.neighborSolid[e];
            const PlainMotion& n = motion[o];
            const vec3f xj = plain.solids[o].positions[p.neighborIndex[e]];
            const vec3f vj = toF(n.linear + kStep * n.explicitLinear)
                + vec3f::crossProduct(toF(n.angular + kStep * n.explicitAngular), xj - toF(n.centre));
            const vec3f d = xi - xj;
            const float r = d.length();
            const float g = k.factor(r);
            gradient += g * d;
            divergence += g * (vj - vi).dot(d);
            sum += k.value(r);
        }
        const auto predicted = static_cast<float>(m.density * (static_cast<double>(sum) + 0.7));
        const float source = static_cast<float>(m.density * static_cast<double>(divergence))
            + static_cast<float>((m.density - static_cast<double>(predicted)) / kStep);
        p.error[i] = source;
        if (source < 0.0f)
            t.count += 1.0;
        const vec3d f = -1.0 * vec3d(gradient[0], gradient[1], gradient[2]);
        const vec3d r = vec3d(xi[0], xi[1], xi[2]) - m.centre;
        vec3d dv(0.0, 0.0, 0.0);
        vec3d dw(0.0, 0.0, 0.0);
        if (m.dynamic) {
            dw = kStep * (m.inverseInertia * vec3d::crossProduct(r, f));
            dv = kStep * (f * (1.0 / m.mass));
        }
        const vec3d dvi = dv + vec3d::crossProduct(dw, r);
        double diagonal = 0.0;
        for (std::uint32_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            const vec3f xj = plain.solids[p.neighborSolid[e]].positions[p.neighborIndex[e]];
            const vec3f d = xi - xj;
            diagonal += static_cast<double>(k.factor(d.length())) * (-dvi).dot(vec3d(d[0], d[1], d[2]));
        }
        const double a = -(diagonal * m.density) * static_cast<double>(m.contacts);
        p.inverseDiagonal[i]
            = std::abs(static_cast<float>(a)) < 1e-6f || !(a < 0.0) ? 0.0f : static_cast<float>(1.0 / a);
        t.largest = std::max(t.largest, p.inverseDiagonal[i] != 0.0f ? 1.0 : 0.0);
    }

    void iterate(std::uint32_t s, std::uint32_t i, PlainTotals& t) const
    {
        PlainContacts::Solid& p = plain.solids[s];
        const PlainMotion& m = motion[s];
        const vec3f xi = p.positions[i];
        const vec3f dvi = toF(atPoint(kStep * m.contactLinear, kStep * m.contactAngular, m.centre, xi));
        float rate = 0.0f;
        for (std::uint32_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            const std::uint32_t o = p.neighborSolid[e];
            const PlainMotion& n = motion[o];
            const vec3f xj = plain.solids[o].positions[p.neighborIndex[e]];
            const vec3f dvj
                = toF(kStep * n.contactLinear) + vec3f::crossProduct(toF(kStep * n.contactAngular), xj - toF(n.centre));
            const vec3f d = xi - xj;
            rate += k.factor(d.length()) * (dvj - dvi).dot(d);
        }
        const double residual = m.density * static_cast<double>(rate) + static_cast<double>(p.error[i]);
        const double updated
            = static_cast<double>(p.pressure[i]) + 0.5 * static_cast<double>(p.inverseDiagonal[i]) * residual;
        p.pressure[i] = std::max(static_cast<float>(updated), 0.0f);
        t.largest = std::max(t.largest, updated);
        t.density += std::max(m.density, m.density - residual * kStep) / static_cast<double>(m.contacts);
    }

    void force(std::uint32_t s, std::uint32_t i, PlainTotals& t) const
    {
        const PlainContacts::Solid& p = plain.solids[s];
        const PlainMotion& m = motion[s];
        const vec3f xi = p.positions[i];
        const float pi = p.pressure[i];
        vec3f sum(0.0f, 0.0f, 0.0f);
        for (std::uint32_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            const PlainContacts::Solid& o = plain.solids[p.neighborSolid[e]];
            const std::uint32_t j = p.neighborIndex[e];
            const vec3f d = xi - o.positions[j];
            sum += ((pi + o.pressure[j]) * k.factor(d.length())) * d;
        }
        const vec3d f = -1.0 * vec3d(sum[0], sum[1], sum[2]);
        t.force += f;
        t.torque += vec3d::crossProduct(vec3d(xi[0], xi[1], xi[2]) - m.centre, f);
    }

    void laminar(std::uint32_t s, std::uint32_t i, PlainTotals& t) const
    {
        const PlainContacts::Solid& p = plain.solids[s];
        const PlainMotion& m = motion[s];
        const vec3f xi = p.positions[i];
        const vec3f vi = toF(atPoint(m.linear, m.angular, m.centre, xi));
        const double c = std::pow(static_cast<double>(kSpacing), 0.85) * 12.760729313591826 * 0.18;
        float largest = 0.0f;
        vec3f sum(0.0f, 0.0f, 0.0f);
        for (std::uint32_t e = p.offsets[i]; e < p.offsets[i + 1]; ++e) {
            const std::uint32_t o = p.neighborSolid[e];
            const PlainMotion& n = motion[o];
            const auto g = static_cast<float>(m.friction * n.friction * c);
            const vec3f xj = plain.solids[o].positions[p.neighborIndex[e]];
            const vec3f u = vi - toF(atPoint(n.linear, n.angular, n.centre, xj));
            const vec3f d = xi - xj;
            const float r = d.length();
            const float speed = u.length();
            if (r < 2.0f * kSpacing)
                largest = std::max(largest, u.dot(u));
            const float alignment = r > 0.0f && speed > 0.0f ? std::abs(d.dot(u) / (r * speed)) : 0.0f;
            sum += (g * (1.0f - alignment) * k.factor(r)) * u;
        }
        const vec3d f = (m.particleVolume * m.density) * vec3d(sum[0], sum[1], sum[2]);
        const vec3d r = vec3d(xi[0], xi[1], xi[2]) - m.centre;
        const vec3d tau = vec3d::crossProduct(r, f);
        t.force += f;
        t.torque += tau;
        const vec3d a = f * (1.0 / m.mass) + vec3d::crossProduct(m.inverseInertia * tau, r);
        if (a.squaredLength() >= 2.220446049250313e-15)
            t.bound = std::min(t.bound, static_cast<double>(largest) / a.squaredLength());
    }
};

// The world's passes, as its methods run them.

std::vector<PlainTotals> worldPrepare(ContactScene& scene)
{
    std::vector<PlainTotals> out(scene.bodies.size());
    std::size_t k = 0;
    scene.world.parallelForAllParticles<Core::PrbContact::SolverSystemTotals>(
        Core::PrbContact::PrepareKernel { kStep, 0.7, false, false }, Core::PrbContact::SolverSystemTotals::fold,
        [&](Core::ParticleRigidBodyObject&, const Core::PrbContact::SolverSystemTotals& t) {
            out[k].count = static_cast<double>(t.numContactPoints);
            out[k++].largest = t.hasSolvableParticles ? 1.0 : 0.0;
        },
        Core::PrbContact::SolverSystemTotals {}, scene.bodies, scene.chunks);
    return out;
}

std::vector<PlainTotals> worldIteration(ContactScene& scene, std::vector<unsigned char>& caches)
{
    std::vector<PlainTotals> out(scene.bodies.size());
    std::size_t k = 0;
    scene.world.parallelForAllParticles<Core::PrbContact::IterationTotals>(
        Core::PrbContact::IterationKernel { kStep, 0.5 }, Core::PrbContact::IterationTotals::fold,
        [&](Core::ParticleRigidBodyObject&, const Core::PrbContact::IterationTotals& t) {
            out[k].density = t.averageDensity;
            out[k++].largest = t.maxPressure;
        },
        Core::PrbContact::IterationTotals {}, scene.bodies, scene.chunks);
    using Cache = Core::PrbContact::PressureForceKernel::ExtensionCache;
    caches.assign(static_cast<std::size_t>(omp_get_max_threads()) * sizeof(Cache), 0);
    k = 0;
    scene.world.parallelForAllParticles<World::ForceAndTorque>(
        Core::PrbContact::PressureForceKernel { reinterpret_cast<Cache*>(caches.data()) }, Core::PrbContact::foldForces,
        [&](Core::ParticleRigidBodyObject&, const World::ForceAndTorque& t) {
            out[k].force = t.force;
            out[k++].torque = t.torque;
        },
        World::ForceAndTorque {}, scene.bodies, scene.chunks);
    return out;
}

std::vector<PlainTotals> worldLaminar(ContactScene& scene)
{
    std::vector<PlainTotals> out(scene.bodies.size());
    std::size_t k = 0;
    const double c = std::pow(static_cast<double>(kSpacing), 0.85) * 12.760729313591826 * 0.18;
    scene.world.parallelForAllParticles<Core::PrbContact::LaminarTotals>(
        Core::PrbContact::LaminarFrictionKernel { c }, Core::PrbContact::LaminarTotals::fold,
        [&](Core::ParticleRigidBodyObject&, const Core::PrbContact::LaminarTotals& t) {
            out[k].force = t.forces.force;
            out[k].torque = t.forces.torque;
            out[k++].bound = t.bound;
        },
        Core::PrbContact::LaminarTotals {}, scene.bodies, scene.chunks);
    return out;
}

std::vector<PlainTotals> plainPrepare(ContactScene& scene, std::vector<PlainTotals>& local)
{
    const std::vector<PlainMotion> motion = plainMotion(scene);
    const PlainPasses passes { scene.plain, motion, {} };
    std::vector<PlainTotals> totals;
    plainLoop(scene, local, totals, [&](std::uint32_t s, std::uint32_t i, PlainTotals& t) { passes.prepare(s, i, t); });
    return totals;
}

std::vector<PlainTotals> plainIteration(ContactScene& scene, std::vector<PlainTotals>& local)
{
    const std::vector<PlainMotion> motion = plainMotion(scene);
    const PlainPasses passes { scene.plain, motion, {} };
    std::vector<PlainTotals> totals;
    std::vector<PlainTotals> forces;
    plainLoop(scene, local, totals, [&](std::uint32_t s, std::uint32_t i, PlainTotals& t) { passes.iterate(s, i, t); });
    plainLoop(scene, local, forces, [&](std::uint32_t s, std::uint32_t i, PlainTotals& t) { passes.force(s, i, t); });
    for (std::size_t s = 0; s < totals.size(); ++s) {
        totals[s].force = forces[s].force;
        totals[s].torque = forces[s].torque;
    }
    return totals;
}

std::vector<PlainTotals> plainLaminar(ContactScene& scene, std::vector<PlainTotals>& local)
{
    const std::vector<PlainMotion> motion = plainMotion(scene);
    const PlainPasses passes { scene.plain, motion, {} };
    std::vector<PlainTotals> totals;
    plainLoop(scene, local, totals, [&](std::uint32_t s, std::uint32_t i, PlainTotals& t) { passes.laminar(s, i, t); });
    return totals;
}

bool close(double a, double b, double scale)
{
    return std::abs(a - b) <= 2e-3 * scale + 1e-9;
}

bool closeVec(const vec3d& a, const vec3d& b)
{
    const double scale = std::max(a.length(), b.length());
    return close(a[0], b[0], scale) && close(a[1], b[1], scale) && close(a[2], b[2], scale);
}

void compareOrDie(const char* pass, const std::vector<PlainTotals>& ours, const std::vector<PlainTotals>& plain)
{
    for (std::size_t s = 0; s < ours.size(); ++s) {
        const PlainTotals& a = ours[s];
        const PlainTotals& b = plain[s];
        const bool same = close(a.count, b.count, std::max(a.count, 1.0)) && close(a.density, b.density, a.density)
            && close(a.largest, b.largest, std::abs(a.largest)) && closeVec(a.force, b.force)
            && closeVec(a.torque, b.torque) && close(a.bound, b.bound, a.bound);
        if (!same) {
            std::fprintf(stderr,
                "%s: solid %zu differs: count %g/%g density %g/%g largest %g/%g force %g/%g torque %g/%g bound "
                "%g/%g\n",
                pass, s, a.count, b.count, a.density, b.density, a.largest, b.largest, a.force[2], b.force[2],
                a.torque[0], b.torque[0], a.bound, b.bound);
            std::abort();
        }
    }
}

/// Runs both versions of every pass once and compares them, before the first timing.
void checkOnce()
{
    static bool checked = false;
    if (checked)
        return;
    checked = true;
    ContactScene& scene = contactScene();
    std::vector<PlainTotals> local;
    std::vector<unsigned char> caches;
    compareOrDie("preparation", worldPrepare(scene), plainPrepare(scene, local));
    // The same pressures to start the iteration from, and the same inputs for both.
    for (std::size_t s = 0; s < scene.solids.size(); ++s) {
        Core::ParticleRigidBodySamplingExtension& e = scene.extension(s);
        PlainContacts::Solid& p = scene.plain.solids[s];
        for (std::size_t i = 0; i < p.pressure.size(); ++i) {
            const float start = 10.0f + static_cast<float>(i % 13);
            e.pressure()[i] = start;
            p.pressure[i] = start;
            p.error[i] = e.error()[i];
            p.inverseDiagonal[i] = e.inverseDiagonal()[i];
        }
    }
    compareOrDie("iteration", worldIteration(scene, caches), plainIteration(scene, local));
    compareOrDie("laminar friction", worldLaminar(scene), plainLaminar(scene, local));
}

void BM_ContactWorldPrepare(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    for (auto _ : state)
        benchmark::DoNotOptimize(worldPrepare(scene));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

void BM_ContactPlainPrepare(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    std::vector<PlainTotals> local;
    for (auto _ : state)
        benchmark::DoNotOptimize(plainPrepare(scene, local));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

void BM_ContactWorldIteration(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    std::vector<unsigned char> caches;
    for (auto _ : state)
        benchmark::DoNotOptimize(worldIteration(scene, caches));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

void BM_ContactPlainIteration(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    std::vector<PlainTotals> local;
    for (auto _ : state)
        benchmark::DoNotOptimize(plainIteration(scene, local));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

void BM_ContactWorldLaminar(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    for (auto _ : state)
        benchmark::DoNotOptimize(worldLaminar(scene));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

void BM_ContactPlainLaminar(benchmark::State& state)
{
    checkOnce();
    ContactScene& scene = contactScene();
    std::vector<PlainTotals> local;
    for (auto _ : state)
        benchmark::DoNotOptimize(plainLaminar(scene, local));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * kCuboids * kFace));
}

const bool kContactRegistered = [] {
    for (int pair = 0; pair < kContactPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
            { "BM_ContactWorldPrepare", BM_ContactWorldPrepare },
            { "BM_ContactPlainPrepare", BM_ContactPlainPrepare },
            { "BM_ContactWorldIteration", BM_ContactWorldIteration },
            { "BM_ContactPlainIteration", BM_ContactPlainIteration },
            { "BM_ContactWorldLaminar", BM_ContactWorldLaminar },
            { "BM_ContactPlainLaminar", BM_ContactPlainLaminar },
        };
        for (const auto& [name, run] : runs)
            benchmark::RegisterBenchmark((name + suffix).c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return true;
}();

} // namespace
