#pragma once

// The snow's per-particle SPH operators, for the snow sources only: the table of the snow solvers a particle's lists
// name, the trial velocity sources, the four-lane walks over the stored neighbour lists (missing lanes of a last
// group sit at 9999999 and add nothing) and the member templates over the sources.

#include "core/solids/rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/eos_sph_neighbors.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/snow/snow.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The columns of one snow solver that the operators read.
struct SnowColumns
{
    const ParticleColliderInterface* provider = nullptr;
    const SnowSolver* solver = nullptr;
    const Math::vec3f* positions = nullptr;
    const Math::vec3f* velocities = nullptr;
    const Math::vec3f* accelerations = nullptr;
    const Math::vec3f* initialGuess = nullptr;
    const SnowSolver::matrix33f* cauchyStress = nullptr;
    const SnowSolver::matrix33f* kernelCorrection = nullptr;
    const SnowSolver::matrix33f* elasticDefGrad = nullptr;
    const float* plasticDefGradDet = nullptr;
};

/// The own solver's columns and those of the snow solvers among the collider's fluids, taken once per built list.
struct SnowNeighborTable
{
    SnowColumns own;
    bool ownCounts = false;
    std::vector<SnowColumns> peers;
    const NeighborIndices* ownLists = nullptr;
    std::size_t numOwnLists = 0;
    const ExternalNeighborInfo* external = nullptr;

    const SnowColumns* find(const ParticleColliderInterface* provider) const
    {
        for (const SnowColumns& peer : peers)
            if (peer.provider == provider)
                return &peer;
        return nullptr;
    }

    /// fluid(columns, list) for the own list (when the own mask has the snow bit) and each snow group, then
    /// boundary(cell, list) for each boundary group with a non-zero mask.
    template <class Fluid, class Boundary>
    void visit(std::size_t i, const Fluid& fluid, const Boundary& boundary) const
    {
        const NeighborIndices lists = i < numOwnLists ? ownLists[i] : kEmptyNeighborIndices;
        if (ownCounts)
            fluid(own, NeighborList { lists.m_indices, lists.m_size });
        if ((lists.m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) == 0)
            return;
        const ExternalNeighborInfo& info = external[i];
        const std::uint16_t rigidBegin = std::min(info.m_firstRigidGroup, info.m_size);
        const auto list = [&info](std::uint16_t offset, std::uint16_t count) {
            return NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
        };
        if ((lists.m_flags & NeighborIndices::ExternalFluid) != 0)
            info.forEachGroup(
                0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    if (const SnowColumns* peer = find(object))
                        fluid(*peer, list(offset, count));
                });
        if ((lists.m_flags & NeighborIndices::ExternalRigid) != 0)
            info.forEachGroup(rigidBegin, info.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    if (cell->RigidParticleSubsampling::objectMask() != 0)
                        boundary(cell, list(offset, count));
                });
    }
};

namespace SnowOperators {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using matrix33f = SnowSolver::matrix33f;
using VC = SnowSolver::VelocityComputer;

/// The acceleration a of the trial velocity v + Δt·a of a source, per particle and in lanes; `available` tells
/// whether a snow solver's columns hold the source at all (a group of a solver without it adds nothing).
template <class Source>
struct Trial;

template <>
struct Trial<VC::Current>
{
    static bool available(const SnowColumns&) { return true; }
    static vec3f at(const SnowColumns& c, std::size_t i, float) { return c.velocities[i]; }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4], simd_float4)
    {
        return PressureLanes::gatherVec(c.velocities, j);
    }
};

/// v + dt·a(i) with the source's `accel`.
template <class Accel>
struct ExtrapolatedTrial
{
    static bool available(const SnowColumns&) { return true; }
    static vec3f at(const SnowColumns& c, std::size_t i, float dt)
    {
        const vec3f a = Accel::at(c, i);
        const vec3f v = c.velocities[i];
        return vec3f(v[0] + dt * a[0], v[1] + dt * a[1], v[2] + dt * a[2]);
    }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4], simd_float4 dt)
    {
        const vec3s a = Accel::lanes(c, j);
        const vec3s v = PressureLanes::gatherVec(c.velocities, j);
        return vec3s(v[0] + dt * a[0], v[1] + dt * a[1], v[2] + dt * a[2]);
    }
};

struct KnownAccel
{
    static vec3f at(const SnowColumns& c, std::size_t i) { return c.accelerations[i]; }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4])
    {
        return PressureLanes::gatherVec(c.accelerations, j);
    }
};
struct GuessAccel
{
    static vec3f at(const SnowColumns& c, std::size_t i) { return c.initialGuess[i]; }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4])
    {
        return PressureLanes::gatherVec(c.initialGuess, j);
    }
};
/// a + s·g with s = 1 or 0.5.
template <int Halves>
struct KnownPlusGuess
{
    static vec3f at(const SnowColumns& c, std::size_t i)
    {
        const float s = 0.5f * static_cast<float>(Halves);
        const vec3f a = c.accelerations[i];
        const vec3f g = c.initialGuess[i];
        return vec3f(s * g[0] + a[0], s * g[1] + a[1], s * g[2] + a[2]);
    }
    static vec3s lanes(const SnowColumns& c, const std::uint32_t (&j)[4])
    {
        const simd_float4 s(0.5f * static_cast<float>(Halves));
        const vec3s a = PressureLanes::gatherVec(c.accelerations, j);
        const vec3s g = PressureLanes::gatherVec(c.initialGuess, j);
        return vec3s(s * g[0] + a[0], s * g[1] + a[1], s * g[2] + a[2]);
    }
};

template <>
struct Trial<VC::Known> : ExtrapolatedTrial<KnownAccel>
{ };
template <>
struct Trial<VC::InitialGuess> : ExtrapolatedTrial<GuessAccel>
{ };
template <>
struct Trial<VC::LastSolution> : ExtrapolatedTrial<KnownPlusGuess<2>>
{ };
template <>
struct Trial<VC::DampedLastSolution> : ExtrapolatedTrial<KnownPlusGuess<1>>
{ };

/// Nine lane sums of outer products, element (r, c) at r + 3c.
struct LaneMatrix
{
    simd_float4 m[9];

    /// += u ⊗ w, u and w in lanes.
    void addOuter(const vec3s& u, const vec3s& w)
    {
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                m[r + 3 * c] += u[r] * w[c];
    }
    matrix33f sum() const
    {
        matrix33f out = matrix33f::zero();
        for (int k = 0; k < 9; ++k)
            out[k] = PressureLanes::laneSum(m[k]);
        return out;
    }
};

/// body(j, x_j, valid) over `list` four at a time; in the missing lanes of a last group x_j is 9999999.
template <class Body>
inline void forEachFourPositions(const NeighborList& list, const vec3f* positions, const Body& body)
{
    const simd_float4 sentinel(Kernel::kSentinelCoordinate);
    EosNeighbors::forEachFour(list, [&](const std::uint32_t(&j)[4], simd_float4 valid) {
        const vec3s x = PressureLanes::gatherVec(positions, j);
        body(j,
            vec3s(Math::select(valid, x[0], sentinel), Math::select(valid, x[1], sentinel),
                Math::select(valid, x[2], sentinel)),
            valid);
    });
}

/// The four-lane gradient factor g·d(q)/r of the cubic spline; zero for r ≤ 1e-6 and outside the support.
inline simd_float4 gradientFactor(simd_float4 r, const EosNeighbors::GradientKernel& kernel)
{
    const simd_float4 all = simd_float4(0.0f) == simd_float4(0.0f);
    return EosNeighbors::gradientFactor(r, simd_float4(kernel.inverseRadius), simd_float4(kernel.coefficient), all);
}

inline EosNeighbors::GradientKernel fluidKernel(const SnowSolver& solver)
{
    const auto& kernel = solver.cubicSplineKernels().own();
    return { kernel.inverseSupportRadius(), kernel.radiusAgnosticGradientCoefficient() };
}

inline EosNeighbors::GradientKernel rigidKernel(const SnowSolver& solver)
{
    const auto& kernel = solver.cubicSplineKernels().boundary();
    return { kernel.inverseSupportRadius(), kernel.radiusAgnosticGradientCoefficient() };
}

/// The inverse of m formed in double as adjugate over determinant; identity below the double zero tolerance.
inline matrix33f invertInDouble(const double (&m)[3][3])
{
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    if (std::abs(det) < 2.220446049250313e-15)
        return matrix33f::identity();
    const double inv = 1.0 / det;
    double out[3][3];
    out[0][0] = c00;
    out[1][0] = c01;
    out[2][0] = c02;
    out[0][1] = m[0][2] * m[2][1] - m[0][1] * m[2][2];
    out[1][1] = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    out[2][1] = m[0][1] * m[2][0] - m[0][0] * m[2][1];
    out[0][2] = m[0][1] * m[1][2] - m[0][2] * m[1][1];
    out[1][2] = m[0][2] * m[1][0] - m[0][0] * m[1][2];
    out[2][2] = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    matrix33f result = matrix33f::zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            result(r, c) = static_cast<float>(out[r][c] * inv);
    return result;
}

/// The float determinant by cofactor expansion along the first row.
inline float determinant(const matrix33f& m)
{
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0))
        + m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

/// Lane-wise a − b.
inline vec3s minus(const vec3s& a, const vec3s& b)
{
    return vec3s(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

inline vec3s scaled(const vec3s& a, simd_float4 s)
{
    return vec3s(a[0] * s, a[1] * s, a[2] * s);
}

/// The lane sums of the three components.
inline vec3f laneSums(const vec3s& v)
{
    return vec3f(PressureLanes::laneSum(v[0]), PressureLanes::laneSum(v[1]), PressureLanes::laneSum(v[2]));
}

} // namespace SnowOperators

template <class Source>
SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t i, bool useBoundaryGradSum, Source, float dt) const
{
    using namespace SnowOperators;
    const SnowNeighborTable& table = *m_neighborTable;
    const vec3f xi = table.own.positions[i];
    const vec3f vi = Trial<Source>::at(table.own, i, dt);
    const vec3s x = PressureLanes::broadcast(xi);
    const vec3s v = PressureLanes::broadcast(vi);
    const simd_float4 dt4(dt);
    const EosNeighbors::GradientKernel kernel = fluidKernel(*this);
    const EosNeighbors::GradientKernel boundaryKernel = rigidKernel(*this);
    const bool boundaryCounts = m_boundaryModel == Stress && isParticlePartOfElasticSystem(i);
    const bool fromSolids = boundaryCounts && !useBoundaryGradSum;
    const auto psi = static_cast<float>(samplingCorrection());
    LaneMatrix a {};
    LaneMatrix b {};
    table.visit(
        i,
        [&](const SnowColumns& columns, const NeighborList& list) {
            if (!Trial<Source>::available(columns))
                return;
            forEachFourPositions(
                list, columns.positions, [&](const std::uint32_t(&j)[4], const vec3s& xj, simd_float4) {
                    const vec3s d = minus(x, xj);
                    const simd_float4 factor = gradientFactor(Math::sqrt(d.squaredLength()), kernel);
                    const vec3s vj = Trial<Source>::lanes(columns, j, dt4);
                    a.addOuter(minus(vj, v), scaled(d, factor));
                });
        },
        [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
            if (!fromSolids)
                return;
            auto body = [&](const vec3s& xb, const vec3s& vb, simd_float4 volume) {
                const vec3s d = minus(x, xb);
                const simd_float4 factor = gradientFactor(Math::sqrt(d.squaredLength()), boundaryKernel);
                b.addOuter(minus(vb, v), scaled(d, factor * volume * simd_float4(psi)));
            };
            cell->processRigidNeighborsVectorized(list, body);
        });
    matrix33f boundary = b.sum();
    if (boundaryCounts && useBoundaryGradSum) {
        const vec3f gamma = m_boundaryGradSum[i];
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                boundary(r, c) = -vi[r] * gamma[c];
    }
    return correctVelocityGradient(i, a.sum(), boundary);
}

template <class Source>
SnowSolver::matrix33f SnowSolver::computePredElasticDefGrad(std::size_t i, double dt, Source source) const
{
    const matrix33f l = computeVelocityGradient(i, false, source, static_cast<float>(dt));
    const matrix33f f = m_elasticDefGrad[i];
    return f + computeDeltaElasticDeformationGradient(dt, l, f);
}

} // namespace Merix::Core
