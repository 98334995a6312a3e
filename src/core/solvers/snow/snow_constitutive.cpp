// The tensor algebra of the snow material: parts of a matrix, strain, the hardening Cauchy stress, the boundary
// pressure, singular value and polar decompositions and the deformation-gradient increment. The one source of the
// library that includes Eigen.

#include "core/solvers/snow/snow.h"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <cmath>

namespace Merix::Core {

using matrix33f = SnowSolver::matrix33f;

matrix33f SnowSolver::computeSymmetricPart(const matrix33f& m) const
{
    matrix33f s = matrix33f::zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s(r, c) = 0.5f * (m(r, c) + m(c, r));
    return s;
}

matrix33f SnowSolver::computeSkewSymmetricPart(const matrix33f& m) const
{
    matrix33f s = matrix33f::zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s(r, c) = 0.5f * (m(r, c) - m(c, r));
    return s;
}

matrix33f SnowSolver::computeVolumetricPart(const matrix33f& m) const
{
    const float third = ((m(0, 0) + m(1, 1)) + m(2, 2)) * 0.33333334f;
    matrix33f v = matrix33f::identity();
    for (int k = 0; k < 9; ++k)
        v[k] *= third;
    return v;
}

SnowSolver::TransformationParts SnowSolver::additiveTransformationDecomposition(const matrix33f& m) const
{
    const matrix33f skew = computeSkewSymmetricPart(m);
    const matrix33f volumetric = computeVolumetricPart(m);
    const matrix33f symmetric = computeSymmetricPart(m);
    return { skew, symmetric - volumetric };
}

matrix33f SnowSolver::computeStrain(const matrix33f& f) const
{
    return computeSymmetricPart(f) - matrix33f::identity();
}

matrix33f SnowSolver::computeDeltaStrain(const matrix33f& m) const
{
    return computeSymmetricPart(m);
}

matrix33f SnowSolver::computeCauchyStress(const matrix33f& strain, float plasticDet) const
{
    const double e = m_youngModulus;
    const double nu = m_poissonsRatio;
    const double lambda = e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    const double mu = e / (2.0 * (1.0 + nu));
    const double h = std::exp(m_hardeningCoefficient * (1.0 - static_cast<double>(plasticDet)));
    const auto a = static_cast<float>(lambda * h);
    const auto b = static_cast<float>(mu * h);
    const float trace = (strain(0, 0) + strain(1, 1)) + strain(2, 2);
    const float diagonal = a * trace;
    const float twoB = b + b;
    matrix33f s = matrix33f::zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            s(r, c) = (r == c ? diagonal : 0.0f) + twoB * strain(r, c);
    return s;
}

float SnowSolver::extractBoundaryPressure(const matrix33f& stress) const
{
    const float trace = (stress(0, 0) + stress(1, 1)) + stress(2, 2);
    const double p = -static_cast<double>(trace) * (1.0 / 3.0);
    if (m_clampBoundaryPressure && !(p > 0.0))
        return 0.0f;
    return static_cast<float>(p);
}

SnowSolver::SingularValueDecomposition SnowSolver::singularValueDecomposition(const matrix33f& f) const
{
    Eigen::Matrix3f m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = f(r, c);
    const Eigen::JacobiSVD<Eigen::Matrix3f, Eigen::ColPivHouseholderQRPreconditioner> svd(
        m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    SingularValueDecomposition result;
    const Eigen::Matrix3f& u = svd.matrixU();
    const Eigen::Matrix3f& v = svd.matrixV();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            result.matrixU(r, c) = u(r, c);
            result.matrixV(r, c) = v(r, c);
        }
    const Eigen::Vector3f& sigma = svd.singularValues();
    result.singularValues = Math::vec3f(sigma[0], sigma[1], sigma[2]);
    return result;
}

SnowSolver::PolarParts SnowSolver::polarDecomposition(const SingularValueDecomposition& svd) const
{
    const matrix33f vt = svd.matrixV.transposed();
    matrix33f diagonal = matrix33f::zero();
    for (int k = 0; k < 3; ++k)
        diagonal(k, k) = svd.singularValues[k];
    return { svd.matrixU * vt, (svd.matrixV * diagonal) * vt };
}

matrix33f SnowSolver::computeDeltaElasticDeformationGradient(double dt, const matrix33f& l, const matrix33f& f) const
{
    const auto step = static_cast<float>(dt);
    matrix33f scaled = l;
    for (int k = 0; k < 9; ++k)
        scaled[k] *= step;
    return scaled * f;
}

} // namespace Merix::Core
