// The snow's particle operators: the neighbour table, the correction of the velocity gradient, the stress
// divergence, the membership of the elastic system, the per-step caches (kernel correction, boundary gradient sum,
// density-based plastic determinant) and the elasto-plastic update of one particle.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/steps/particle_world_state.h"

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
    c.elasticDefGrad = data("elastic_defgrad", static_cast<matrix33f*>(nullptr));
    c.plasticDefGradDet = data("plastic_defgraddet", static_cast<float*>(nullptr));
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

namespace SnowOperators {

/// (M·v)_r = Σ_c M(r, c)·v_c of four column-major matrices.
inline vec3s timesLanes(const simd_float4 (&m)[9], const vec3s& v)
{
    vec3s out;
    for (int r = 0; r < 3; ++r)
        out[r] = (m[r] * v[0] + m[r + 3] * v[1]) + m[r + 6] * v[2];
    return out;
}

/// (Mᵀ·v)_r = Σ_c M(c, r)·v_c of four column-major matrices.
inline vec3s transposedTimesLanes(const simd_float4 (&m)[9], const vec3s& v)
{
    vec3s out;
    for (int r = 0; r < 3; ++r)
        out[r] = (m[3 * r] * v[0] + m[3 * r + 1] * v[1]) + m[3 * r + 2] * v[2];
    return out;
}

} // namespace SnowOperators

Math::vec3f SnowSolver::computeInverseDiagonal(std::size_t i, float dt) const
{
    using namespace SnowOperators;
    if (isPassive(m_flags[i]))
        return vec3f(1.0f, 1.0f, 1.0f);
    const SnowNeighborTable& table = *m_neighborTable;
    const bool correctCauchy = m_useKernelCorrectionForCauchy;
    const bool correctVelocity = m_useKernelCorrectionForVelGrad;
    const bool mixed = correctVelocity && m_mixVelocityGradient;
    const double e = m_youngModulus;
    const double nu = m_poissonsRatio;
    const double mu0 = e / (2.0 * (1.0 + nu));
    const double lambda0 = e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    const double hardening = std::exp(m_hardeningCoefficient * (1.0 - static_cast<double>(m_plasticDefGradDet[i])));
    const auto mu = static_cast<float>(hardening * mu0);
    const auto lambda = static_cast<float>(hardening * lambda0);
    const simd_float4 mu0f(static_cast<float>(mu0));
    const simd_float4 lambda0f(static_cast<float>(lambda0));
    const auto xi = static_cast<float>(m_hardeningCoefficient);
    const simd_float4 third(1.0f / 3.0f);
    const vec3s x = PressureLanes::broadcast(table.own.positions[i]);
    const EosNeighbors::GradientKernel kernel = fluidKernel(*this);
    const EosNeighbors::GradientKernel boundaryKernel = rigidKernel(*this);
    const bool boundaryCounts = m_boundaryModel == Stress && isParticlePartOfElasticSystem(i);
    const simd_float4 psi(static_cast<float>(samplingCorrection()));

    vec3s g;
    vec3s neighbors;
    vec3s b;
    table.visit(
        i,
        [&](const SnowColumns& columns, const NeighborList& list) {
            forEachFourPositions(list, columns.positions, [&](const std::uint32_t(&j)[4], const vec3s& xj, simd_float4) {
                const vec3s d = minus(x, xj);
                const vec3s gradient = scaled(d, gradientFactor(Math::sqrt(d.squaredLength()), kernel));
                for (int c = 0; c < 3; ++c)
                    g[c] += gradient[c];
                const vec3s omega(-gradient[0], -gradient[1], -gradient[2]);
                simd_float4 k[9];
                simd_float4 f[9];
                gatherMatrix(columns.kernelCorrection, j, k);
                gatherMatrix(columns.elasticDefGrad, j, f);
                const vec3s corrected = timesLanes(k, omega);
                const vec3s stressSide = correctCauchy ? corrected : omega;
                const vec3s velocitySide = correctVelocity ? corrected : omega;
                const vec3s mix = mixed ? minus(omega, corrected) : vec3s();
                const simd_float4 jp = PressureLanes::gatherFloat(columns.plasticDefGradDet, j);
                const simd_float4 hardenings(std::exp(xi * (1.0f - jp.lane(0))), std::exp(xi * (1.0f - jp.lane(1))),
                    std::exp(xi * (1.0f - jp.lane(2))), std::exp(xi * (1.0f - jp.lane(3))));
                const simd_float4 muJ = mu0f * hardenings;
                const simd_float4 lambdaJ = lambda0f * hardenings;
                const vec3s fEta = transposedTimesLanes(f, velocitySide);
                const simd_float4 traceThird = ((f[0] + f[4]) + f[8]) * third;
                const simd_float4 along = (fEta[0] * stressSide[0] + fEta[1] * stressSide[1]) + fEta[2] * stressSide[2];
                const vec3s symmetric = [&] {
                    vec3s out;
                    for (int r = 0; r < 3; ++r)
                        out[r] = ((f[r] + f[3 * r]) * stressSide[0] + (f[r + 3] + f[3 * r + 1]) * stressSide[1])
                            + (f[r + 6] + f[3 * r + 2]) * stressSide[2];
                    return out;
                }();
                for (int c = 0; c < 3; ++c) {
                    const simd_float4 n = fEta[c] + traceThird * mix[c];
                    neighbors[c] += ((muJ * fEta[c] * stressSide[c] + muJ * along)
                                        + (muJ * third) * symmetric[c] * mix[c])
                        + lambdaJ * n * stressSide[c];
                }
            });
        },
        [&](const RigidParticleSubsampling* cell, const NeighborList& list) {
            if (!boundaryCounts)
                return;
            auto body = [&](const vec3s& xb, const vec3s&, simd_float4 volume) {
                const vec3s d = minus(x, xb);
                const vec3s gradient
                    = scaled(d, gradientFactor(Math::sqrt(d.squaredLength()), boundaryKernel) * volume * psi);
                for (int c = 0; c < 3; ++c)
                    b[c] += gradient[c];
            };
            cell->processRigidNeighborsVectorized(list, body);
        });

    const vec3f gs = laneSums(g);
    const vec3f bs = laneSums(b);
    const vec3f ds = laneSums(neighbors);
    const matrix33f k = m_kernelCorrection[i];
    const matrix33f f = m_elasticDefGrad[i];
    const vec3f kg = k * gs;
    const vec3f kb = k * bs;
    const vec3f gStress = correctCauchy ? kg : gs;
    const vec3f bStress = correctCauchy ? kb : bs;
    const vec3f h = correctVelocity ? kg : gs;
    const vec3f m = mixed ? vec3f(gs[0] - kg[0], gs[1] - kg[1], gs[2] - kg[2]) : vec3f(0.0f, 0.0f, 0.0f);
    const vec3f bVelocity = correctVelocity && !m_mixVelocityGradient ? kb : bs;
    const float trace = (f(0, 0) + f(1, 1)) + f(2, 2);
    const float t = trace * (1.0f / 3.0f);
    const vec3f fh = f.transposed() * h;
    const vec3f n(fh[0] + t * m[0], fh[1] + t * m[1], fh[2] + t * m[2]);
    const float along = (fh[0] * gStress[0] + fh[1] * gStress[1]) + fh[2] * gStress[2];
    const auto cf = static_cast<float>(forceCoefficient());
    const double muThird = static_cast<double>(mu) * (1.0 / 3.0);
    const double traceThird = static_cast<double>(trace) * (1.0 / 3.0);
    const double twoThirds = (2.0 / 3.0) * static_cast<double>(cf) * static_cast<double>(mu);
    const double twoNinths
        = (2.0 / 9.0) * static_cast<double>(cf) * static_cast<double>(mu) * static_cast<double>(trace);
    const auto narrow = [](double scale, float value) {
        return static_cast<float>(scale * static_cast<double>(value));
    };
    const auto rho = static_cast<float>(restDensity());
    vec3f inverse;
    for (int c = 0; c < 3; ++c) {
        float symmetric = 0.0f;
        for (int q = 0; q < 3; ++q)
            symmetric += (f(c, q) + f(q, c)) * gStress[q];
        const float own = ((mu * fh[c] * gStress[c] + mu * along) + narrow(muThird, symmetric) * (m[c] + bVelocity[c]))
            + lambda * (n[c] + narrow(traceThird, bVelocity[c])) * (gStress[c] + cf * bStress[c])
            + narrow(twoThirds, n[c]) * bStress[c] + narrow(twoNinths, bVelocity[c]) * bStress[c];
        const float diagonal = rho + ((own + ds[c]) * dt) * dt;
        inverse[c] = std::abs(diagonal) < 1e-6f ? 1.0f : 1.0f / diagonal;
    }
    return inverse;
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
