#include "core/keyframes/curve.h"

#include "core/utility/error_reporting.h"
#include "core/utility/math/tolerances.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kPi = std::numbers::pi;

[[noreturn]] void failNotSerializable()
{
    throwCritical<std::runtime_error>("Curve is not serializable!");
}

[[noreturn]] void failIntegrationOrder()
{
    throwCritical<std::runtime_error>("Integration of a polynom of this order is not supported.");
}

/// The shape value of the scaled kinds: negative values count as 0, values from 1 on (and NaN, as for
/// a zero-length segment) as 1.
double clampShape(double shape)
{
    return shape < 1.0 ? std::max(shape, 0.0) : 1.0;
}

bool isShorterThanTimeEpsilon(double duration)
{
    return !(std::abs(duration) >= Math::zeroTolerance<double>());
}

} // namespace

Curve::~Curve() = default;

Constants::CurveType Curve::type() const
{
    failNotSerializable();
}

QString Curve::name() const
{
    failNotSerializable();
}

QString Curve::shortName() const
{
    failNotSerializable();
}

// Step --------------------------------------------------------------------------------------------

double StepCurve::interpolate(double, double, double startValue, double) const
{
    return startValue;
}

Constants::CurveType StepCurve::type() const
{
    return Constants::Step;
}

QString StepCurve::name() const
{
    return QStringLiteral("Step");
}

QString StepCurve::shortName() const
{
    return QStringLiteral("St");
}

std::pair<Curve*, double> StepCurve::integrate(double duration, double startValue, double) const
{
    return { new PolynomialCurve<1>({ startValue }), startValue* duration };
}

Curve* StepCurve::clone() const
{
    return new StepCurve(*this);
}

// Polynomials -------------------------------------------------------------------------------------

template <int N>
double PolynomialCurve<N>::interpolate(double, double elapsed, double startValue, double) const
{
    double value = startValue;
    for (int i = 0; i < N; ++i)
        value += m_coefficients[i] * std::pow(elapsed, i + 1);
    return value;
}

template <int N>
std::pair<Curve*, double> PolynomialCurve<N>::integrate(double duration, double startValue, double) const
{
    if constexpr (N == 7) {
        failIntegrationOrder();
    } else {
        typename PolynomialCurve<N + 1>::Coefficients integrated {};
        integrated[0] = startValue;
        for (int i = 0; i < N; ++i)
            integrated[i + 1] = m_coefficients[i] / (i + 2);
        auto* antiderivative = new PolynomialCurve<N + 1>(integrated);
        return { antiderivative, antiderivative->interpolate(duration, duration, 0.0, 0.0) };
    }
}

template <int N>
Curve* PolynomialCurve<N>::clone() const
{
    return new PolynomialCurve<N>(*this);
}

template <int N>
double PolynomialCurveScaled<N>::interpolate(double duration, double elapsed, double startValue, double endValue) const
{
    const double s = elapsed / duration;
    double shape = 0.0;
    for (int i = 0; i < N; ++i)
        shape += this->m_coefficients[i] * std::pow(s, i + 1);
    return startValue + clampShape(shape) * (endValue - startValue);
}

template <int N>
std::pair<Curve*, double> PolynomialCurveScaled<N>::integrate(double duration, double startValue, double endValue) const
{
    typename PolynomialCurve<N + 1>::Coefficients integrated {};
    integrated[0] = startValue;
    if (!isShorterThanTimeEpsilon(duration)) {
        for (int i = 0; i < N; ++i)
            integrated[i + 1]
                = (this->m_coefficients[i] / std::pow(duration, i + 1)) * (endValue - startValue) / (i + 2);
    }
    auto* antiderivative = new PolynomialCurve<N + 1>(integrated);
    return { antiderivative, antiderivative->interpolate(duration, duration, 0.0, 0.0) };
}

LinearCurve::LinearCurve()
    : PolynomialCurveScaled<1>({ 1.0 })
{ }

Constants::CurveType LinearCurve::type() const
{
    return Constants::Linear;
}

QString LinearCurve::name() const
{
    return QStringLiteral("Linear");
}

QString LinearCurve::shortName() const
{
    return QStringLiteral("L");
}

Curve* LinearCurve::clone() const
{
    return new LinearCurve(*this);
}

QuadraticIncreaseCurve::QuadraticIncreaseCurve()
    : PolynomialCurveScaled<2>({ 0.0, 1.0 })
{ }

Constants::CurveType QuadraticIncreaseCurve::type() const
{
    return Constants::QuadraticIncrease;
}

QString QuadraticIncreaseCurve::name() const
{
    return QStringLiteral("Quadratic Increase");
}

QString QuadraticIncreaseCurve::shortName() const
{
    return QStringLiteral("QI");
}

Curve* QuadraticIncreaseCurve::clone() const
{
    return new QuadraticIncreaseCurve(*this);
}

QuadraticDecreaseCurve::QuadraticDecreaseCurve()
    : PolynomialCurveScaled<2>({ 2.0, -1.0 })
{ }

Constants::CurveType QuadraticDecreaseCurve::type() const
{
    return Constants::QuadraticDecrease;
}

QString QuadraticDecreaseCurve::name() const
{
    return QStringLiteral("Quadratic Decrease");
}

QString QuadraticDecreaseCurve::shortName() const
{
    return QStringLiteral("QD");
}

Curve* QuadraticDecreaseCurve::clone() const
{
    return new QuadraticDecreaseCurve(*this);
}

CubicIncreaseCurve::CubicIncreaseCurve()
    : PolynomialCurveScaled<3>({ 0.0, 0.0, 1.0 })
{ }

Constants::CurveType CubicIncreaseCurve::type() const
{
    return Constants::CubicIncrease;
}

QString CubicIncreaseCurve::name() const
{
    return QStringLiteral("Cubic Increase");
}

QString CubicIncreaseCurve::shortName() const
{
    return QStringLiteral("CI");
}

Curve* CubicIncreaseCurve::clone() const
{
    return new CubicIncreaseCurve(*this);
}

CubicDecreaseCurve::CubicDecreaseCurve()
    : PolynomialCurveScaled<3>({ 3.0, -3.0, 1.0 })
{ }

Constants::CurveType CubicDecreaseCurve::type() const
{
    return Constants::CubicDecrease;
}

QString CubicDecreaseCurve::name() const
{
    return QStringLiteral("Cubic Decrease");
}

QString CubicDecreaseCurve::shortName() const
{
    return QStringLiteral("CD");
}

Curve* CubicDecreaseCurve::clone() const
{
    return new CubicDecreaseCurve(*this);
}

Constants::CurveType SplineCurve::type() const
{
    return Constants::Spline;
}

QString SplineCurve::name() const
{
    return QStringLiteral("Spline");
}

QString SplineCurve::shortName() const
{
    return QStringLiteral("SP");
}

Curve* SplineCurve::clone() const
{
    return new SplineCurve(*this);
}

// Cosines -----------------------------------------------------------------------------------------

template <int N>
double CosinusCurve<N>::interpolate(double, double elapsed, double startValue, double) const
{
    double value = startValue + m_amplitude * std::cos(m_frequency * elapsed + m_phase);
    for (int k = 0; k < N; ++k)
        value += m_polynomial[k] * std::pow(elapsed, k);
    return value;
}

template <int N>
std::pair<Curve*, double> CosinusCurve<N>::integrate(double duration, double startValue, double) const
{
    if constexpr (N == 7) {
        failIntegrationOrder();
    } else {
        const double amplitude = m_amplitude / m_frequency;
        const double phase = m_phase - kPi / 2.0;
        typename CosinusCurve<N + 1>::Polynomial integrated {};
        integrated[0] = -amplitude * std::cos(phase);
        integrated[1] = startValue + m_polynomial[0];
        for (int k = 1; k < N; ++k)
            integrated[k + 1] = m_polynomial[k] / (k + 1);
        auto* antiderivative = new CosinusCurve<N + 1>(amplitude, m_frequency, phase, integrated);
        return { antiderivative, antiderivative->interpolate(duration, duration, 0.0, 0.0) };
    }
}

template <int N>
Curve* CosinusCurve<N>::clone() const
{
    return new CosinusCurve<N>(*this);
}

double CosinusCurveScaled::interpolate(double duration, double elapsed, double startValue, double endValue) const
{
    const double s = elapsed / duration;
    const double shape = m_amplitude * std::cos(m_frequency * s + m_phase) + m_polynomial[0];
    return startValue + clampShape(shape) * (endValue - startValue);
}

std::pair<Curve*, double> CosinusCurveScaled::integrate(double duration, double startValue, double endValue) const
{
    const double phase = m_phase - kPi / 2.0;
    if (isShorterThanTimeEpsilon(duration))
        return { new CosinusCurve<2>(0.0, 0.0, phase, { 0.0, startValue }), startValue* duration };
    const double rate = startValue + (endValue - startValue) * m_polynomial[0];
    const double frequency = m_frequency / duration;
    const double amplitude = m_amplitude * (endValue - startValue) / frequency;
    const double offset = -amplitude * std::cos(phase);
    const double integral = amplitude * std::cos(m_frequency + phase) + offset + rate * duration;
    return { new CosinusCurve<2>(amplitude, frequency, phase, { offset, rate }), integral };
}

SinusoidalCurve::SinusoidalCurve()
    : CosinusCurveScaled(-0.5, kPi, 0.0, 0.5)
{ }

Constants::CurveType SinusoidalCurve::type() const
{
    return Constants::Sinusoidal;
}

QString SinusoidalCurve::name() const
{
    return QStringLiteral("Sinus");
}

QString SinusoidalCurve::shortName() const
{
    return QStringLiteral("S");
}

Curve* SinusoidalCurve::clone() const
{
    return new SinusoidalCurve(*this);
}

SinusoidalDecreaseCurve::SinusoidalDecreaseCurve()
    : CosinusCurveScaled(1.0, -kPi / 2.0, kPi / 2.0, 0.0)
{ }

Constants::CurveType SinusoidalDecreaseCurve::type() const
{
    return Constants::SinusoidalDecrease;
}

QString SinusoidalDecreaseCurve::name() const
{
    return QStringLiteral("Sinus Decrease");
}

QString SinusoidalDecreaseCurve::shortName() const
{
    return QStringLiteral("SD");
}

Curve* SinusoidalDecreaseCurve::clone() const
{
    return new SinusoidalDecreaseCurve(*this);
}

SinusoidalIncreaseCurve::SinusoidalIncreaseCurve()
    : CosinusCurveScaled(-1.0, kPi / 2.0, 0.0, 1.0)
{ }

Constants::CurveType SinusoidalIncreaseCurve::type() const
{
    return Constants::SinusoidalIncrease;
}

QString SinusoidalIncreaseCurve::name() const
{
    return QStringLiteral("Sinus Increase");
}

QString SinusoidalIncreaseCurve::shortName() const
{
    return QStringLiteral("SI");
}

Curve* SinusoidalIncreaseCurve::clone() const
{
    return new SinusoidalIncreaseCurve(*this);
}

template class PolynomialCurve<1>;
template class PolynomialCurve<2>;
template class PolynomialCurve<3>;
template class PolynomialCurve<4>;
template class PolynomialCurve<5>;
template class PolynomialCurve<6>;
template class PolynomialCurve<7>;
template class PolynomialCurveScaled<1>;
template class PolynomialCurveScaled<2>;
template class PolynomialCurveScaled<3>;
template class CosinusCurve<1>;
template class CosinusCurve<2>;
template class CosinusCurve<3>;
template class CosinusCurve<4>;
template class CosinusCurve<5>;
template class CosinusCurve<6>;
template class CosinusCurve<7>;

} // namespace Merix::Core
