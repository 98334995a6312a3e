// The snow's particle operators: the neighbour table, the correction of the velocity gradient, the stress
// divergence, the membership of the elastic system, the per-step caches (kernel correction, boundary gradient sum,
// density-based plastic determinant) and the elasto-plastic update of one particle.

#include "core/solvers/snow/snow_operators.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/scene/particle_world_state.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"

#include <cmath>
#include <memory>

namespace Merix::Core {

namespace SnowOperators {

SnowColumns columnsOf(const SnowSolver& solver)
{
    const BufferSet& set = *solver.particlesConst();
    const auto data = [&set](const char* name, auto* typeTag) {
        using T = std::remove_pointer_t<decltype(typeTag)>;
        const BufferSet::TypedBuffer<T>* column = set.getTypedBuffer<T>(name, true);
        return column && column->isEnabled() ? column->typedData() : static_cast<const T*>(nullptr);
    };
    SnowColumns c;
    c.provider = &solver;
    c.solver = &solver;
    c.positions = data("Position", static_cast<vec3f*>(nullptr));
    c.velocities = data("Velocity", static_cast<vec3f*>(nullptr));
    c.accelerations = data("Acceleration", static_cast<vec3f*>(nullptr));
    c.initialGuess = data("initial guess", static_cast<vec3f*>(nullptr));
    c.cauchyStress = data("cauchy_stress", static_cast<matrix33f*>(nullptr));
    c.kernelCorrection = data("kernel_correction", static_cast<matrix33f*>(nullptr));
    return c;
}

/// K from the moment matrix M: the inverse, that of M rescaled towards determinant ±1 when nearly singular, or I.
matrix33f kernelCorrectionOf(const matrix33f& m)
{
    const auto d = static_cast<double>(determinant(m));
    const double magnitude = std::abs(d);
    double scale = 1.0;
    if (!(magnitude > 1e-9))
        return matrix33f::identity();
    if (!(magnitude > 1e-5)) {
        const double alpha = (magnitude - 1e-9) / 9.999e-6;
        const double sign = d > 0.0 ? 1.0 : -1.0;
        const double target = alpha * d + (1.0 - alpha) * sign;
        scale = std::cbrt(target / d);
    }
    double md[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            md[r][c] = scale * static_cast<double>(m(r, c));
    return invertInDouble(md);
}

/// Nine lanes of the column-major matrices of four particles.
inline void gatherMatrix(const matrix33f* data, const std::uint32_t (&j)[4], simd_float4 (&out)[9])
{
    for (int k = 0; k < 9; ++k)
        out[k] = simd_float4(data[j[0]][k], data[j[1]][k], data[j[2]][k], data[j[3]][k]);
}

} // namespace SnowOperators

namespace SO = SnowOperators;

void SnowSolver::updateSnowNeighborTable()
{
    auto table = std::make_shared<SnowNeighborTable>();
    table->own = SO::columnsOf(*this);
    table->ownCounts = (objectMask() & kSnowObjectMaskBit) != 0;
    table->ownLists = m_ownNeighbors.data();
    table->numOwnLists = m_ownNeighbors.size();
    table->external = m_externalNeighbors.data();
    table->peers.push_back(table->own);
    if (const auto* collider = dynamic_cast<const BVHCollider*>(m_collider))
        for (const auto& object : collider->fluidObjects()) {
            const auto* snow = dynamic_cast<const SnowSolver*>(object->m_object);
            // In a distributed run a scene solver's particles are its worker object's and its remote solver's.
            if (snow && snow != this && (snow->objectMask() & kSnowObjectMaskBit) != 0
                && !snow->m_associatedMpiWorkerObject)
                table->peers.push_back(SO::columnsOf(*snow));
        }
    m_neighborTable = std::move(table);
}

bool SnowSolver::isParticlePartOfElasticSystem(std::size_t i) const
{
    if (isPassive(m_flags[i]))
        return false;
    const BufferSet::TypedBuffer<bool>* collided = m_collided.buffer();
    return !(collided && collided->isEnabled() && m_collided[i]);
}

SnowSolver::matrix33f SnowSolver::correctVelocityGradient(std::size_t i, const matrix33f& a, const matrix33f& b) const
{
    matrix33f x = a;
    matrix33f y = b;
    if (m_useKernelCorrectionForVelGrad) {
        const matrix33f kt = m_kernelCorrection[i].transposed();
        x = a * kt;
        y = b * kt;
    }
    if (m_boundaryOnlyVolume)
        y = computeVolumetricPart(y);
    if (!(m_useKernelCorrectionForVelGrad && m_mixVelocityGradient))
        return x + y;
    const matrix33f uncorrected = a + (m_boundaryOnlyVolume ? computeVolumetricPart(b) : b);
    const TransformationParts parts = additiveTransformationDecomposition(x + y);
    return (parts.rotation + computeVolumetricPart(uncorrected)) + parts.shear;
}

Math::vec3f SnowSolver::computeCauchyForceDensity(std::size_t i) const
{
    using namespace SnowOperators;
    const SnowNeighborTable& table = *m_neighborTable;
    const vec3s x = PressureLanes::broadcast(table.own.positions[i]);
    const EosNeighbors::GradientKernel kernel = fluidKernel(*this);
    const bool corrected = m_useKernelCorrectionForCauchy;
    const matrix33f own = corrected ? m_cauchyStress[i] * m_kernelCorrection[i] : m_cauchyStress[i];
    vec3s sum;
    vec3s neighbors;
    table.visit(
        i,
        [&](const SnowColumns& columns, const NeighborList& list) {
            forEachFourPositions(
                list, columns.positions, [&](const std::uint32_t(&j)[4], const vec3s& xj, simd_float4) {
                    const vec3s d = minus(x, xj);
                    const vec3s g = scaled(d, gradientFactor(Math::sqrt(d.squaredLength()), kernel));
                    sum[0] += g[0];
                    sum[1] += g[1];
                    sum[2] += g[2];
                    simd_float4 s[9];
                    gatherMatrix(columns.cauchyStress, j, s);
                    simd_float4 p[9];
                    if (corrected) {
                        simd_float4 k[9];
                        gatherMatrix(columns.kernelCorrection, j, k);
                        for (int c = 0; c < 3; ++c)
                            for (int r = 0; r < 3; ++r)
                                p[r + 3 * c] = (s[r] * k[3 * c] + s[r + 3] * k[1 + 3 * c]) + s[r + 6] * k[2 + 3 * c];
                    } else {
                        for (int e = 0; e < 9; ++e)
                            p[e] = s[e];
                    }
                    for (int r = 0; r < 3; ++r)
                        neighbors[r] += (p[r] * g[0] + p[r + 3] * g[1]) + p[r + 6] * g[2];
                });
        },
        [](const RigidParticleSubsampling*, const NeighborList&) {});
    const vec3f s(PressureLanes::laneSum(sum[0]), PressureLanes::laneSum(sum[1]), PressureLanes::laneSum(sum[2]));
    vec3f f = own * s;
    for (int r = 0; r < 3; ++r)
        f[r] += PressureLanes::laneSum(neighbors[r]);
    if (m_boundaryModel == Stress) {
        const float p = extractBoundaryPressure(m_cauchyStress[i]);
        const vec3f gamma = corrected ? m_kernelCorrection[i] * m_boundaryGradSum[i] : m_boundaryGradSum[i];
        const float scale = static_cast<float>(forceCoefficient()) * -p;
        for (int r = 0; r < 3; ++r)
            f[r] += scale * gamma[r];
    }
    return clampVectorToUsedDimension(f);
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::computePlasticDetAndCacheHelpers(ParticleWorldState& state)
{
    using namespace SnowOperators;
    updateSnowNeighborTable();
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0)
        return list;
    const std::shared_ptr<const SnowNeighborTable> table = m_neighborTable;
    const EosNeighbors::GradientKernel kernel = fluidKernel(*this);
    const EosNeighbors::GradientKernel boundaryKernel = rigidKernel(*this);
    const bool sphPlasticDet = m_useSphForPlasticDet;
    const bool boundarySums = m_boundaryModel == Stress;
    const bool correct = m_useKernelCorrectionForVelGrad || m_useKernelCorrectionForCauchy;
    const double restDensity = this->restDensity();
    const auto beta = static_cast<float>(noBoundaryGap() ? gcCorrectionFactorNoGap() : gcCorrectionFactorGap());
    const auto psi = static_cast<float>(samplingCorrection());
    const unsigned dimension = dimensionExponent();
    const float* densities = m_densities.data();
    mapSimulationParticles(
        state, { "kernel_correction", "plastic_defgraddet", "boundarygradsum" },
        { fluidNeighborDependency("Position", 1) }, list,
        [=, this](std::size_t i) {
            if (sphPlasticDet) {
                const float je = std::abs(determinant(m_elasticDefGrad[i]));
                const double t = restDensity / static_cast<double>(densities[i]);
                m_plasticDefGradDet[i] = static_cast<float>(je < 9.99999997e-07f ? t : t / static_cast<double>(je));
            }
            const vec3s x = PressureLanes::broadcast(table->own.positions[i]);
            LaneMatrix moments {};
            vec3s gamma;
            const bool withBoundary = boundarySums && isParticlePartOfElasticSystem(i);
            table->visit(
                i,
                [&](const SnowColumns& columns, const NeighborList& neighbors) {
                    if (!correct)
                        return;
                    forEachFourPositions(
                        neighbors, columns.positions, [&](const std::uint32_t(&)[4], const vec3s& xj, simd_float4) {
                            const vec3s d = minus(x, xj);
                            const vec3s g = scaled(d, gradientFactor(Math::sqrt(d.squaredLength()), kernel));
                            moments.addOuter(g, minus(xj, x));
                        });
                },
                [&](const RigidParticleSubsampling* cell, const NeighborList& neighbors) {
                    if (!withBoundary)
                        return;
                    auto body = [&](const vec3s& xb, const vec3s&, simd_float4 volume) {
                        const vec3s d = minus(x, xb);
                        const vec3s g = scaled(d,
                            gradientFactor(Math::sqrt(d.squaredLength()), boundaryKernel) * volume * simd_float4(psi));
                        gamma[0] += g[0];
                        gamma[1] += g[1];
                        gamma[2] += g[2];
                        moments.addOuter(scaled(g, simd_float4(beta)), minus(xb, x));
                    };
                    cell->processRigidNeighborsVectorized(neighbors, body);
                });
            if (withBoundary)
                m_boundaryGradSum[i] = vec3f(PressureLanes::laneSum(gamma[0]), PressureLanes::laneSum(gamma[1]),
                    PressureLanes::laneSum(gamma[2]));
            if (!correct) {
                m_kernelCorrection[i] = matrix33f::identity();
                return;
            }
            matrix33f m = moments.sum();
            if (dimension <= 2)
                m(2, 2) = 1.0f;
            if (dimension == 1)
                m(0, 0) = 1.0f;
            m_kernelCorrection[i] = kernelCorrectionOf(m);
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

SnowSolver::ElastoPlasticDefGrads SnowSolver::computeElastoPlasticDefGrads(std::size_t i, double dt) const
{
    const matrix33f l = computeVelocityGradient(i, false, VelocityComputer::Current {}, 0.0f);
    const matrix33f fe = m_elasticDefGrad[i];
    const matrix33f predicted = fe + computeDeltaElasticDeformationGradient(dt, l, fe);
    SingularValueDecomposition svd = singularValueDecomposition(predicted);
    const Math::vec3f sigma = svd.singularValues;
    if (m_applyPlasticUpdate) {
        const float lo = 1.0f - static_cast<float>(m_criticalCompression);
        const float hi = 1.0f + static_cast<float>(m_criticalStretch);
        for (int k = 0; k < 3; ++k)
            svd.singularValues[k] = std::max(lo, std::min(hi, sigma[k]));
    }
    const Math::vec3f& clamped = svd.singularValues;
    const float jp = m_plasticDefGradDet[i];
    const float denominator = (clamped[1] * clamped[0]) * clamped[2];
    const float ratio = ((sigma[0] * sigma[1]) * sigma[2] * jp) / denominator;
    // A singular F* without the projection (or with a compression limit of 1 or more) would give 0/0 here.
    const float newJp = denominator > 0.0f && std::isfinite(ratio) ? ratio : jp;
    return { newJp, polarDecomposition(svd).stretch };
}

template SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t, bool, VelocityComputer::Known, float) const;
template SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t, bool, VelocityComputer::InitialGuess, float) const;
template SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t, bool, VelocityComputer::LastSolution, float) const;
template SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t, bool, VelocityComputer::DampedLastSolution, float) const;
template SnowSolver::matrix33f SnowSolver::computeVelocityGradient(
    std::size_t, bool, VelocityComputer::Current, float) const;

} // namespace Merix::Core
