#pragma once

// Interpolation curves of keyframes: how a keyed value travels from one key to the next, and the
// antiderivative of such a segment (integration of keyed rates into keyed amounts).

#include "core/utility/constants.h"

#include <QtCore/QString>

#include <array>
#include <utility>

namespace Merix::Core {

/// Shape of one keyframe segment. Immutable once built, except for the coefficients of a
/// `SplineCurve`, which auto-smoothing assigns; one curve may be shared by several keys.
class Curve
{
public:
    /// The value `elapsed` seconds after the segment's first key; `duration` is the segment length,
    /// `startValue` and `endValue` the values of its two keys.
    virtual double interpolate(double duration, double elapsed, double startValue, double endValue) const = 0;
    virtual ~Curve();
    /// Kind and names exist for the ten user-selectable kinds only; integration results report
    /// "Curve is not serializable!" (critical message and std::runtime_error).
    virtual Constants::CurveType type() const;
    virtual QString name() const;
    virtual QString shortName() const;
    /// The antiderivative of the segment as a new curve owned by the caller, built so that its
    /// `interpolate(., t, I, .)` is I plus the integral from 0 to t, and the integral over [0, duration].
    virtual std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const = 0;
    /// A new curve of the same class with the same fields, owned by the caller.
    virtual Curve* clone() const = 0;

protected:
    Curve() = default;
    Curve(const Curve&) = default;
    Curve& operator=(const Curve&) = default;
};

/// Holds the segment's start value.
class StepCurve final : public Curve
{
public:
    StepCurve() = default;

    double interpolate(double duration, double elapsed, double startValue, double endValue) const override;
    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const override;
    Curve* clone() const override;
};

/// startValue + c1 t + ... + cN t^N in the seconds t since the key (no clamping). N = 1 to 7; only
/// integration results and splines are of this class.
template <int N>
class PolynomialCurve : public Curve
{
    static_assert(N >= 1 && N <= 7, "polynomial curves have one to seven coefficients");

public:
    /// c1 ... cN, the coefficients of the powers 1 ... N.
    using Coefficients = std::array<double, N>;

    PolynomialCurve() = default;
    explicit PolynomialCurve(const Coefficients& coefficients)
        : m_coefficients(coefficients)
    { }

    const Coefficients& coefficients() const { return m_coefficients; }

    double interpolate(double duration, double elapsed, double startValue, double endValue) const override;
    /// Degree N + 1; a seventh-degree curve fails with "Integration of a polynom of this order is not
    /// supported." (critical message and std::runtime_error).
    std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const override;
    Curve* clone() const override;

protected:
    Coefficients m_coefficients {};
};

/// The coefficients act on the normalised segment time s = elapsed / duration; the shape value is
/// clamped to [0, 1] and blends the two key values. Base of the linear, quadratic and cubic kinds.
template <int N>
class PolynomialCurveScaled : public PolynomialCurve<N>
{
    static_assert(N >= 1 && N <= 3, "scaled polynomial curves have one to three coefficients");

public:
    double interpolate(double duration, double elapsed, double startValue, double endValue) const override;
    /// The integral of the unclamped shape. A segment shorter than the time epsilon contributes
    /// startValue · duration, so that zero-length segments never divide by zero.
    std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const override;

protected:
    explicit PolynomialCurveScaled(const typename PolynomialCurve<N>::Coefficients& coefficients)
        : PolynomialCurve<N>(coefficients)
    { }
};

class LinearCurve final : public PolynomialCurveScaled<1>
{
public:
    LinearCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class QuadraticIncreaseCurve final : public PolynomialCurveScaled<2>
{
public:
    QuadraticIncreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class QuadraticDecreaseCurve final : public PolynomialCurveScaled<2>
{
public:
    QuadraticDecreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class CubicIncreaseCurve final : public PolynomialCurveScaled<3>
{
public:
    CubicIncreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class CubicDecreaseCurve final : public PolynomialCurveScaled<3>
{
public:
    CubicDecreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

/// Unscaled cubic in the seconds since the key; auto-smoothing writes its coefficients. A new spline
/// has all coefficients zero and so holds the start value.
class SplineCurve final : public PolynomialCurve<3>
{
public:
    SplineCurve() = default;

    void setCoefficients(double c1, double c2, double c3) { m_coefficients = { c1, c2, c3 }; }

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

/// startValue + A cos(w t + phi) + e0 + e1 t + ... + e(N-1) t^(N-1) in the seconds t since the key.
/// N = 1 to 7; only integration results are of this class itself.
template <int N>
class CosinusCurve : public Curve
{
    static_assert(N >= 1 && N <= 7, "cosine curves have one to seven polynomial coefficients");

public:
    /// e0 ... e(N-1), the coefficients of the powers 0 ... N-1.
    using Polynomial = std::array<double, N>;

    CosinusCurve() = default;
    CosinusCurve(double amplitude, double frequency, double phase, const Polynomial& polynomial)
        : m_amplitude(amplitude)
        , m_frequency(frequency)
        , m_phase(phase)
        , m_polynomial(polynomial)
    { }

    double amplitude() const { return m_amplitude; }
    /// The angular frequency w.
    double frequency() const { return m_frequency; }
    double phase() const { return m_phase; }
    const Polynomial& polynomial() const { return m_polynomial; }

    double interpolate(double duration, double elapsed, double startValue, double endValue) const override;
    /// One polynomial coefficient more; N = 7 fails like the seventh-degree polynomial.
    std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const override;
    Curve* clone() const override;

protected:
    double m_amplitude = 0.0;
    double m_frequency = 0.0;
    double m_phase = 0.0;
    Polynomial m_polynomial {};
};

/// A cos(w s + phi) + e0 on the normalised segment time, clamped to [0, 1], blending the two key
/// values. Base of the sinusoidal kinds.
class CosinusCurveScaled : public CosinusCurve<1>
{
public:
    double interpolate(double duration, double elapsed, double startValue, double endValue) const override;
    /// A segment shorter than the time epsilon contributes startValue · duration (no division by zero).
    std::pair<Curve*, double> integrate(double duration, double startValue, double endValue) const override;

protected:
    CosinusCurveScaled(double amplitude, double frequency, double phase, double offset)
        : CosinusCurve<1>(amplitude, frequency, phase, { offset })
    { }
};

class SinusoidalCurve final : public CosinusCurveScaled
{
public:
    SinusoidalCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class SinusoidalDecreaseCurve final : public CosinusCurveScaled
{
public:
    SinusoidalDecreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

class SinusoidalIncreaseCurve final : public CosinusCurveScaled
{
public:
    SinusoidalIncreaseCurve();

    Constants::CurveType type() const override;
    QString name() const override;
    QString shortName() const override;
    Curve* clone() const override;
};

extern template class PolynomialCurve<1>;
extern template class PolynomialCurve<2>;
extern template class PolynomialCurve<3>;
extern template class PolynomialCurve<4>;
extern template class PolynomialCurve<5>;
extern template class PolynomialCurve<6>;
extern template class PolynomialCurve<7>;
extern template class PolynomialCurveScaled<1>;
extern template class PolynomialCurveScaled<2>;
extern template class PolynomialCurveScaled<3>;
extern template class CosinusCurve<1>;
extern template class CosinusCurve<2>;
extern template class CosinusCurve<3>;
extern template class CosinusCurve<4>;
extern template class CosinusCurve<5>;
extern template class CosinusCurve<6>;
extern template class CosinusCurve<7>;

} // namespace Merix::Core
