#include "core/fields/drag_force.h"

#include "core/solvers/sph_liquid_solver.h"

#include <cmath>

namespace Merix::Core {

namespace {

// The sphere's drag correlation and its distortion term.
constexpr float kSmallestReynolds = 1e-6f;
constexpr float kUpperReynolds = 1000.0f;
constexpr float kHighReynoldsDrag = 0.424f;
constexpr float kDistortionDrag = 2.632f;
// The droplet's own constants: water at room temperature, whatever the liquid.
constexpr float kLiquidViscosity = 0.00102f;
constexpr float kDamping = 2.5f; // C_d / 2 with C_d = 5
constexpr float kSurfaceTension = 0.0724f;
constexpr float kSpring = 8.0f; // C_k
constexpr float kDistortionScale = 0.083333336f; // C_F / (C_k C_b)
constexpr float kInverseSurfaceTension = 13.812154f;
constexpr float kFullNeighborCount = 25.0f;
constexpr float kPi = 3.1415927f;

} // namespace

void DragForce::LiuDragModel::prepareCalculations(SphLiquidSolver* solver, float airDensity, float airDynamicViscosity)
{
    const auto h = static_cast<float>(solver->spacing());
    const auto liquidDensity = static_cast<float>(solver->restDensity());
    const auto mass = static_cast<float>(solver->mass());
    const float r = 0.5f * h;
    m_radius = r;
    m_faceArea = 4.0f * r * r;
    const float e = liquidDensity * r * r;
    const float a = (kLiquidViscosity / e) * kDamping;
    const float omegaSquared = (kSurfaceTension / (r * e)) * kSpring - a * a;
    // Not a number when the droplet is too damped to oscillate: every deformation is then 1.
    const float omega = std::sqrt(omegaSquared);
    const float t = deformationMaximumAt(1.0f / a, omega);
    m_deformationFactor = (1.0f - std::exp(-t * a) * ((1.0f / omega) * a * std::sin(omega * t) + std::cos(omega * t)))
        * (r * airDensity * kDistortionScale * kInverseSurfaceTension);
    m_reynoldsFactor = (airDensity + airDensity) * r / airDynamicViscosity;
    m_accelerationFactor = airDensity * 0.5f / mass;
    m_solver = solver;
}

float DragForce::LiuDragModel::cdSphere(float reynolds) const
{
    if (std::abs(reynolds) < kSmallestReynolds)
        return 0.0f;
    if (reynolds <= kUpperReynolds)
        return (std::pow(reynolds, 0.6666667f) * 4.0f + 24.0f) / reynolds;
    return kHighReynoldsDrag;
}

float DragForce::LiuDragModel::cd(float reynolds, float distortion) const
{
    return cdSphere(reynolds) * (distortion * kDistortionDrag + 1.0f);
}

float DragForce::LiuDragModel::deformation(float squaredSpeed) const
{
    const float y = squaredSpeed * m_deformationFactor;
    // False for NaN as well.
    return y < 1.0f ? y : 1.0f;
}

float DragForce::LiuDragModel::deformationMaximumAt(float dampingTime, float frequency) const
{
    return (-2.0f / frequency)
        * (std::atan(dampingTime * frequency + std::sqrt(dampingTime * dampingTime * frequency * frequency + 1.0f))
            - kPi);
}

float DragForce::LiuDragModel::deformedParticleArea(unsigned particleIndex, float distortion) const
{
    // A particle without a stored record (or a model never prepared) counts as having no neighbours.
    float n = 0.0f;
    if (m_solver && particleIndex < m_solver->m_ownNeighbors.size())
        n = static_cast<float>(m_solver->m_ownNeighbors[particleIndex].m_size);
    const float f = n / kFullNeighborCount;
    const float widened = distortion * (C_B * m_radius) + m_radius;
    const float disc = kPi * widened * widened;
    if (f < 1.0f)
        return disc * (1.0f - f) + f * m_faceArea;
    return disc * 0.0f + m_faceArea;
}

float DragForce::LiuDragModel::dragAccelerationFactor(unsigned particleIndex, float speed, float weight) const
{
    const float reynolds = m_reynoldsFactor * speed;
    const float y = deformation(speed * speed);
    const float dragCoefficient = cd(reynolds, y);
    const float area = deformedParticleArea(particleIndex, y);
    return weight * (dragCoefficient * m_accelerationFactor) * area;
}

} // namespace Merix::Core
