// The boundary solver's generation pass: the liquid near the open boundary is mirrored into the solver's fixed
// particles, and liquid that crossed into the outer half slab is deleted.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/boundary_solver.h"
#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {
namespace OpenBoundaryGeneration {

constexpr std::uint8_t kDeleted = ParticleSolver::kFlagDeleted;

/// The columns of one liquid that the pass reads and writes, looked up once per liquid.
struct LiquidColumns
{
    explicit LiquidColumns(const SphLiquidSolver& liquid)
        : count(liquid.getNumParticles())
        , positions(liquid.positionRef().data())
        , velocities(liquid.particlesConst()->getTypedBuffer<Math::vec3f>("Velocity")->typedData())
        , ids(liquid.particlesConst()->getTypedBuffer<std::uint32_t>("ID")->typedData())
        , flags(liquid.particlesConst()->getTypedBuffer<std::uint8_t>("Flags")->typedData())
        , neighbors(&liquid.m_ownNeighbors)
        , kernel(&liquid.cubicSplineKernels().own())
    { }

    std::size_t count;
    const Math::vec3f* positions;
    const Math::vec3f* velocities;
    const std::uint32_t* ids;
    const std::uint8_t* flags;
    const std::vector<NeighborIndices>* neighbors;
    const Kernel::CubicSplineKernel* kernel;
};

[[noreturn]] void throwUnhandledOperation()
{
    throw std::domain_error("VelocityOperation type no handled");
}

bool isHandled(BoundarySolver::VelocityOperation operation)
{
    return operation == BoundarySolver::copy || operation == BoundarySolver::project
        || operation == BoundarySolver::interpolate;
}

/// Σ w_j v_j / Σ w_j over particle i (weight W(0)) and its own neighbours, four neighbours at a time; the lanes
/// of a last incomplete group sit far outside the support and weigh nothing.
Math::vec3f shepardVelocity(const LiquidColumns& liquid, std::size_t i)
{
    using Math::simd_float4;
    const Kernel::CubicSplineKernel& kernel = *liquid.kernel;
    const Math::vec3f& xi = liquid.positions[i];
    const float self = kernel.value(0.0f);
    Math::vec3f sum = liquid.velocities[i] * self;
    float weights = self;
    if (i < liquid.neighbors->size()) {
        const NeighborIndices record = (*liquid.neighbors)[i];
        const std::uint32_t* indices = record.m_indices;
        const std::size_t n = record.m_size;
        constexpr float kFar = 9999999.0f;
        for (std::size_t k = 0; k < n; k += 4) {
            float dx[4], dy[4], dz[4], vx[4] = {}, vy[4] = {}, vz[4] = {};
            for (std::size_t l = 0; l < 4; ++l) {
                if (k + l < n) {
                    const std::uint32_t j = indices[k + l];
                    const Math::vec3f& xj = liquid.positions[j];
                    const Math::vec3f& vj = liquid.velocities[j];
                    dx[l] = xi[0] - xj[0];
                    dy[l] = xi[1] - xj[1];
                    dz[l] = xi[2] - xj[2];
                    vx[l] = vj[0];
                    vy[l] = vj[1];
                    vz[l] = vj[2];
                } else {
                    dx[l] = xi[0] - kFar;
                    dy[l] = xi[1] - kFar;
                    dz[l] = xi[2] - kFar;
                }
            }
            const simd_float4 ex(dx[0], dx[1], dx[2], dx[3]);
            const simd_float4 ey(dy[0], dy[1], dy[2], dy[3]);
            const simd_float4 ez(dz[0], dz[1], dz[2], dz[3]);
            const simd_float4 w = kernel.value(Math::sqrt(ex * ex + ey * ey + ez * ez));
            const simd_float4 wx = w * simd_float4(vx[0], vx[1], vx[2], vx[3]);
            const simd_float4 wy = w * simd_float4(vy[0], vy[1], vy[2], vy[3]);
            const simd_float4 wz = w * simd_float4(vz[0], vz[1], vz[2], vz[3]);
            sum[0] += (wx.lane(0) + wx.lane(1)) + (wx.lane(2) + wx.lane(3));
            sum[1] += (wy.lane(0) + wy.lane(1)) + (wy.lane(2) + wy.lane(3));
            sum[2] += (wz.lane(0) + wz.lane(1)) + (wz.lane(2) + wz.lane(3));
            weights += (w.lane(0) + w.lane(1)) + (w.lane(2) + w.lane(3));
        }
    }
    return sum * (1.0f / weights);
}

Math::vec3f velocityOf(
    const LiquidColumns& liquid, std::size_t i, BoundarySolver::VelocityOperation operation, const Math::vec3f& normal)
{
    switch (operation) {
    case BoundarySolver::copy:
        return liquid.velocities[i];
    case BoundarySolver::project:
        return normal * liquid.velocities[i].dot(normal);
    case BoundarySolver::interpolate:
        return shepardVelocity(liquid, i);
    }
    throwUnhandledOperation();
}

/// The shift t along the normal n that puts the image a + m (m = image − b) at the collision distance from b, the
/// smaller root when it is not negative; nothing when the quadratic has no such root.
bool collisionShift(const Math::vec3f& n, const Math::vec3f& m, float collisionSquared, float& t)
{
    const float a = n.dot(n);
    const float b = 2.0f * n.dot(m);
    const float c = m.dot(m) - collisionSquared;
    const float discriminant = b * b - 4.0f * a * c;
    if (discriminant < 0.0f)
        return false;
    const float root = std::sqrt(discriminant);
    const float r1 = (-b - root) / (2.0f * a);
    const float r2 = (root - b) / (2.0f * a);
    const float smaller = std::min(r1, r2);
    const float larger = std::max(r1, r2);
    if (larger < 0.0f)
        return false;
    t = smaller >= 0.0f ? smaller : larger;
    return true;
}

} // namespace OpenBoundaryGeneration
} // namespace

using namespace OpenBoundaryGeneration;

Math::vec3f BoundarySolver::adjustedVelocity(const SphLiquidSolver* liquid, std::size_t i) const
{
    return velocityOf(LiquidColumns(*liquid), i, m_properties.velocityOperation, Math::cast<float>(m_plane.m_normal));
}

void BoundarySolver::generateBoundaryParticlesFromFluidParticles(const std::vector<SphLiquidSolver*>& liquids)
{
    // An animated plane or spacing changes the segment count during a run; the grid follows it here.
    const SegmentIndex size = segmentsSize();
    if (gridSize() != size)
        resizeSegments();
    const Math::matrix44d inverse = m_inverseTransform;
    const Math::vec3d normal = m_plane.m_normal;
    const double h = spacing();
    const double thickness = effectiveThickness();
    const std::size_t queue = queueSize();
    const double collision = m_properties.collisionFactor * h;
    const OBB observation = m_observationVolume;
    const OBB deletion = m_deletionVolume;
    const Math::PlaneDistanceComparator order(&m_plane);
    const auto segmentOf = [&](const Math::vec3d& p, double s) -> SegmentData& {
        const SegmentIndex ij = localSegmentIndex(inverse * (p + normal * s), size);
        return m_segments[ij.first][ij.second];
    };

    // Reset.
    forEachSegmentParallel([&order](SegmentData& segment) { segment.reset(order); });

    // Gather: one thread, so that the segments need no locking.
    std::uint64_t total = 0;
    for (SphLiquidSolver* liquid : liquids) {
        if (liquid == this)
            continue;
        const std::size_t n = liquid->getNumParticles();
        if (n == 0)
            continue;
        const Math::vec3f* const positions = liquid->positionRef().data();
        std::uint8_t* const flags = liquid->particleStates();
        std::uint64_t counted = 0;
        ParallelUtils::OpList<> list(1);
        list.map(n, [&](std::size_t k) {
            if (flags[k] == kDeleted)
                return;
            const Math::vec3f& p = positions[k];
            if (observation.contains(p)) {
                ++counted;
                const Math::vec3d x = Math::cast<double>(p);
                const double s = depth(x);
                SegmentData& segment = segmentOf(x, s);
                segment.minPlaneDistance = std::min(segment.minPlaneDistance, static_cast<float>(s));
                segment.mirrorOffset = std::max(segment.mirrorOffset, static_cast<float>(getMirrorOffset(s)));
                segment.candidates.push(p);
            } else if (deletion.contains(p)) {
                flags[k] = kDeleted;
            }
        });
        list.execute();
        total += counted;
    }

    // Select the nearest positions of every segment.
    forEachSegmentParallel([queue](SegmentData& segment) {
        segment.selected.clear();
        for (std::size_t k = 0; k < queue && !segment.candidates.empty(); ++k) {
            segment.selected.push_back(segment.candidates.top());
            segment.candidates.pop();
        }
    });

    // Checked before any boundary particle is rewritten, so that a bad setting leaves the last pass's particles.
    const VelocityOperation operation = m_properties.velocityOperation;
    if (total != 0 && !isHandled(operation))
        throwUnhandledOperation();

    if (getNumParticles() < total)
        resizeParticlesVector(static_cast<std::size_t>(total), true);

    // Resolve the offsets: each row writes only its own segments and reads the neighbours' selections.
    const Math::vec3f normalf = Math::cast<float>(normal);
    const double collisionSquared = collision * collision;
    const auto collisionSquaredf = static_cast<float>(collisionSquared);
    forEachSegmentParallel([&](const SegmentIndex& ij) {
        SegmentData& segment = m_segments[ij.first][ij.second];
        segment.collisionFreeOffset = segment.mirrorOffset;
        if (segment.selected.empty())
            return;
        const double offset = segment.mirrorOffset;
        forNeighboringSegments(
            ij,
            [&](const SegmentIndex& other) {
                const std::vector<Math::vec3f>& near = m_segments[other.first][other.second].selected;
                for (const Math::vec3f& a : segment.selected) {
                    const Math::vec3d image = mirrorPosition(Math::cast<double>(a), offset);
                    for (const Math::vec3f& b : near) {
                        const Math::vec3d m = image - Math::cast<double>(b);
                        if (!(m.squaredLength() < collisionSquared))
                            continue;
                        float t = 0.0f;
                        if (!collisionShift(normalf, Math::cast<float>(m), collisionSquaredf, t))
                            continue;
                        segment.collisionFreeOffset = static_cast<float>(
                            std::max(static_cast<double>(segment.collisionFreeOffset), offset + 0.5 * t));
                    }
                }
            },
            1);
    });

    // Emit: the particles observed in the gather, in the same order, one boundary particle each.
    std::size_t k = 0;
    const double base = 0.5 * (m_properties.spacingFactor - 1.0) * h;
    for (SphLiquidSolver* liquid : liquids) {
        if (liquid == this)
            continue;
        setRestDensity(liquid->restDensity());
        const LiquidColumns columns(*liquid);
        if (columns.count == 0)
            continue;
        Math::vec3f* const outPositions = m_positions.data();
        Math::vec3f* const outVelocities = m_velocities.data();
        std::uint32_t* const outIds = m_ids.data();
        std::uint8_t* const outFlags = m_flags.data();
        const std::uint32_t idBase = liquid->m_colliderIndex * 1000000000u;
        ParallelUtils::OpList<> list(1);
        list.map(columns.count, [&](std::size_t i) {
            if (columns.flags[i] == kDeleted)
                return;
            const Math::vec3f& p = columns.positions[i];
            if (!observation.contains(p))
                return;
            const Math::vec3d x = Math::cast<double>(p);
            const double s = depth(x);
            const SegmentData& segment = segmentOf(x, s);
            double u = segment.collisionFreeOffset;
            if (!(std::abs(static_cast<float>(s) - segment.minPlaneDistance) < 1e-6f))
                u *= (thickness - s) / (thickness - static_cast<double>(segment.minPlaneDistance));
            outPositions[k] = Math::cast<float>(mirrorPosition(x, base + u));
            outVelocities[k] = velocityOf(columns, i, operation, normalf);
            outFlags[k] = 0;
            outIds[k] = idBase + columns.ids[i];
            ++k;
        });
        list.execute();
        setPositionsConsistentWithCollider(false, true);
    }

    // Boundary particles of an earlier, larger pass.
    const std::size_t n = getNumParticles();
    std::uint8_t* const flags = m_flags.data();
    for (std::size_t i = k; i < n; ++i)
        flags[i] = kDeleted;
    Q_EMIT particlesChanged();
}

void BoundarySolver::generateBoundaryParticles(const std::vector<SphLiquidSolver*>& liquids)
{
    if (behavior() == NodeState::active)
        generateBoundaryParticlesFromFluidParticles(liquids);
}

} // namespace Merix::Core
