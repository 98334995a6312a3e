#include "core/solvers/viscosity/viscosity_laws.h"

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/spatial/particle_neighbors.h"

#include <cmath>
#include <cstring>

namespace Merix::Core {

ViscosityProperties::~ViscosityProperties() = default;

namespace {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

constexpr unsigned int kLiquidMask = 0x18;
constexpr double kSqrtTwo = 1.4142135623730951;

/// The nine sums T_ab = Σ g_a u_b over one neighbour set, four neighbours per lane group.
struct GradientSums
{
    simd_float4 t[3][3];

    void add(const vec3s& g, const vec3s& u)
    {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                t[a][b] += g[a] * u[b];
    }
    /// M += weight · T, the lanes summed in lane order.
    void foldInto(float (&m)[3][3], float weight) const
    {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                alignas(16) float lanes[4];
                _mm_store_ps(lanes, t[a][b].m_Value);
                m[a][b] += weight * (((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]);
            }
    }
};

/// Σ over the listed liquid neighbours j of F(r) x_ij ⊗ (v_j − v_i); the lanes past the list lie far away.
void sumLiquidSet(GradientSums& sums, const ViscosityKernel::Factors& kernel, const NeighborList& list,
    const vec3f* positions, const vec3f* velocities, const vec3f& xi, const vec3f& vi)
{
    const std::size_t count = list.size();
    const vec3s xI = ViscosityKernel::broadcast(xi);
    const vec3s vI = ViscosityKernel::broadcast(vi);
    for (std::size_t k = 0; k < count; k += 4) {
        alignas(16) float x[3][4];
        alignas(16) float v[3][4];
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const bool valid = k + lane < count;
            const std::uint32_t j = valid ? list[k + lane] : 0;
            for (int c = 0; c < 3; ++c) {
                x[c][lane] = valid ? positions[j][c] : Kernel::kSentinelCoordinate;
                v[c][lane] = valid ? velocities[j][c] : vi[c];
            }
        }
        const vec3s xJ(simd_float4(_mm_load_ps(x[0])), simd_float4(_mm_load_ps(x[1])), simd_float4(_mm_load_ps(x[2])));
        const vec3s vJ(simd_float4(_mm_load_ps(v[0])), simd_float4(_mm_load_ps(v[1])), simd_float4(_mm_load_ps(v[2])));
        const vec3s xIJ = xI - xJ;
        const simd_float4 r = Math::sqrt(xIJ.squaredLength());
        sums.add(xIJ * kernel.gradientFactor(r), vJ - vI);
    }
}

} // namespace

template <class Law>
StrainRateBasedViscosity<Law>::StrainRateBasedViscosity(SphLiquidSolver* liquid)
    : BaseViscosity<Law>(liquid)
{
    BufferSet& particles = liquid->particleColumns();
    BufferSet::TypedBuffer<float>* column = particles.addUniqueBuffer<float>("strain rate", true, &m_strainRates, 0.0f);
    column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    m_positions.bind(particles.getTypedBuffer<vec3f>("Position"));
    m_velocities.bind(particles.getTypedBuffer<vec3f>("Velocity"));
}

template <class Law>
StrainRateBasedViscosity<Law>::~StrainRateBasedViscosity()
{
    BufferSet::TypedBuffer<float>* column = m_strainRates.buffer();
    m_strainRates.bind(nullptr);
    m_positions.bind(nullptr);
    m_velocities.bind(nullptr);
    this->m_liquid->particleColumns().releaseBuffer(column);
}

template <class Law>
double StrainRateBasedViscosity<Law>::updateStrainRate(std::size_t i) const
{
    const SphLiquidSolver& liquid = *this->m_liquid;
    const ViscosityKernel::Factors own(liquid.cubicSplineKernels().own());
    const vec3f* positions = m_positions.data();
    const vec3f* velocities = m_velocities.data();
    const vec3f xi = positions[i];
    const vec3f vi = velocities[i];
    float m[3][3] = {};

    const NeighborIndices* ownLists = liquid.m_ownNeighbors.data();
    const std::uint16_t flags = i < liquid.m_ownNeighbors.size() ? ownLists[i].m_flags : 0;
    if (i < liquid.m_ownNeighbors.size() && (liquid.objectMask() & kLiquidMask) != 0) {
        GradientSums sums {};
        sumLiquidSet(
            sums, own, NeighborList { ownLists[i].m_indices, ownLists[i].m_size }, positions, velocities, xi, vi);
        sums.foldInto(m, 1.0f);
    }
    if ((flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) != 0
        && i < liquid.m_externalNeighbors.size()) {
        const ExternalNeighborInfo& external = liquid.m_externalNeighbors[i];
        const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
        external.forEachGroup(
            0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                if ((object->objectMask() & kLiquidMask) == 0)
                    return;
                auto* other = const_cast<SphSolver*>(dynamic_cast<const SphSolver*>(object));
                if (!other)
                    return;
                ViscosityKernel::Factors kernel = own;
                float weight = 1.0f;
                if (other->spacing() != liquid.spacing()) {
                    const Kernel::CubicSplineKernel* pair
                        = liquid.cubicSplineKernels().pairwise().get(other->uniqueID());
                    // A liquid of another spacing without a pair kernel contributes nothing.
                    if (!pair)
                        return;
                    kernel = ViscosityKernel::Factors(*pair);
                    weight = static_cast<float>(
                        other->particleVolume() / std::pow(pair->spacing(), static_cast<double>(pair->dimension())));
                }
                BufferSet& columns = other->particleColumns();
                GradientSums sums {};
                sumLiquidSet(sums, kernel,
                    NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count },
                    columns.getTypedBuffer<vec3f>("Position")->typedData(),
                    columns.getTypedBuffer<vec3f>("Velocity")->typedData(), xi, vi);
                sums.foldInto(m, weight);
            });
        GradientSums rigid {};
        const vec3s xI = ViscosityKernel::broadcast(xi);
        const vec3s vI = ViscosityKernel::broadcast(vi);
        auto body = [&](const vec3s& xB, const vec3s& vB, simd_float4 volume) {
            const vec3s xIB = xI - xB;
            const simd_float4 r = Math::sqrt(xIB.squaredLength());
            rigid.add(xIB * (own.gradientFactor(r) * volume), vB - vI);
        };
        external.forEachGroup(rigidBegin, external.m_size,
            [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                if (cell->objectMask() == 0)
                    return;
                liquid.processRigidNeighborsVectorized(
                    cell, NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count }, body);
            });
        rigid.foldInto(m, 1.0f);
    }

    float squares = 0.0f;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const float d = (m[a][b] + m[b][a]) * 0.5f;
            squares += d * d;
        }
    const double rate = kSqrtTwo * static_cast<double>(std::sqrt(squares));
    m_strainRates[i] = static_cast<float>(rate);
    return rate;
}

HerschelBulkleyPapanastasiouViscosity::~HerschelBulkleyPapanastasiouViscosity() = default;

ApparentDynamicViscosity<float> HerschelBulkleyPapanastasiouViscosity::apparentViscosity(
    double strainRate, const ApparentDynamicViscosity<float>& k) const
{
    if (std::abs(strainRate) < 2.220446049250313e-15)
        return { 0.0f, 0.0f };
    const auto* parameters = static_cast<const Properties*>(m_parameters.get());
    // Before the first preprocess there are no parameters: the consistency alone (n = 1, τ_y = 0).
    if (!parameters)
        return k;
    const double power = std::pow(strainRate, parameters->flowBehaviorIndex - 1.0);
    const double decay = std::exp(-parameters->stressGrowthExponent * strainRate);
    const auto yield = static_cast<float>((1.0 - decay) * parameters->yieldStress / strainRate);
    return { static_cast<float>(k.shear * power) + yield, static_cast<float>(k.bulk * power) + yield };
}

template class StrainRateBasedViscosity<HerschelBulkleyPapanastasiouViscosity>;

} // namespace Merix::Core
