#include "core/keyframes/curve.h"
#include "core/keyframes/curve_creator.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

constexpr double kPi = std::numbers::pi;

/// The normalised shapes f(s) of the user-selectable kinds, written independently of the curves.
struct KindCase
{
    Constants::CurveType type;
    const char* name;
    const char* shortName;
    const std::type_info& classType;
    std::function<double(double)> shape; // empty for step and spline
};

const std::vector<KindCase>& kinds()
{
    static const std::vector<KindCase> table {
        { Constants::Linear, "Linear", "L", typeid(LinearCurve), [](double s) { return s; } },
        { Constants::QuadraticIncrease, "Quadratic Increase", "QI", typeid(QuadraticIncreaseCurve),
            [](double s) { return s * s; } },
        { Constants::QuadraticDecrease, "Quadratic Decrease", "QD", typeid(QuadraticDecreaseCurve),
            [](double s) { return 2 * s - s * s; } },
        { Constants::CubicIncrease, "Cubic Increase", "CI", typeid(CubicIncreaseCurve),
            [](double s) { return s * s * s; } },
        { Constants::CubicDecrease, "Cubic Decrease", "CD", typeid(CubicDecreaseCurve),
            [](double s) { return 3 * s - 3 * s * s + s * s * s; } },
        { Constants::Sinusoidal, "Sinus", "S", typeid(SinusoidalCurve),
            [](double s) { return 0.5 - 0.5 * std::cos(kPi * s); } },
        { Constants::SinusoidalDecrease, "Sinus Decrease", "SD", typeid(SinusoidalDecreaseCurve),
            [](double s) { return std::cos(kPi / 2 - kPi / 2 * s); } },
        { Constants::SinusoidalIncrease, "Sinus Increase", "SI", typeid(SinusoidalIncreaseCurve),
            [](double s) { return 1 - std::cos(kPi / 2 * s); } },
        { Constants::Step, "Step", "St", typeid(StepCurve), {} },
        { Constants::Spline, "Spline", "SP", typeid(SplineCurve), {} },
    };
    return table;
}

/// Composite Simpson rule of curve.interpolate(T, ., y0, y1) over [0, upTo].
double integrateNumerically(const Curve& curve, double duration, double upTo, double y0, double y1)
{
    constexpr int kIntervals = 2000;
    const double h = upTo / kIntervals;
    double sum = curve.interpolate(duration, 0.0, y0, y1) + curve.interpolate(duration, upTo, y0, y1);
    for (int i = 1; i < kIntervals; ++i)
        sum += (i % 2 ? 4.0 : 2.0) * curve.interpolate(duration, i * h, y0, y1);
    return sum * h / 3.0;
}

} // namespace

TEST(Curve, ScaledKindsBlendTheKeyValuesByTheirClampedShape)
{
    for (const KindCase& kind : kinds()) {
        if (!kind.shape)
            continue;
        const std::shared_ptr<Curve> curve = CurveCreator::createCurve(kind.type);
        for (double s : { 0.0, 0.1, 0.25, 0.5, 0.8, 1.0 }) {
            const double expected = -2.0 + kind.shape(s) * (6.0 - -2.0);
            EXPECT_NEAR(curve->interpolate(4.0, 4.0 * s, -2.0, 6.0), expected, 1e-12) << kind.name << " at s " << s;
        }
        // Outside the segment the shape value is clamped, not s; a zero-length segment reaches the end value.
        const double before = std::max(0.0, std::min(1.0, kind.shape(-0.5)));
        const double after = std::max(0.0, std::min(1.0, kind.shape(1.5)));
        EXPECT_NEAR(curve->interpolate(4.0, -2.0, -2.0, 6.0), -2.0 + before * 8.0, 1e-12) << kind.name;
        EXPECT_NEAR(curve->interpolate(4.0, 6.0, -2.0, 6.0), -2.0 + after * 8.0, 1e-12) << kind.name;
        EXPECT_EQ(curve->interpolate(0.0, 0.0, -2.0, 6.0), 6.0) << kind.name;
    }
}

TEST(Curve, InterpolationExamples)
{
    const LinearCurve linear;
    EXPECT_EQ(linear.interpolate(2.0, 1.0, 0.0, 10.0), 5.0);
    EXPECT_EQ(linear.interpolate(2.0, 3.0, 0.0, 10.0), 10.0);
    EXPECT_EQ(linear.interpolate(2.0, -1.0, 0.0, 10.0), 0.0);
    // 2s - s² at s = 1.5 is 0.75: the shape, not s, is clamped.
    EXPECT_DOUBLE_EQ(QuadraticDecreaseCurve().interpolate(2.0, 3.0, 4.0, 8.0), 4.0 + 0.75 * 4.0);

    const StepCurve step;
    for (double t : { -1.0, 0.0, 0.5, 3.0 })
        EXPECT_EQ(step.interpolate(2.0, t, 7.0, 9.0), 7.0);
    const SplineCurve fresh;
    EXPECT_EQ(fresh.interpolate(2.0, 1.5, 7.0, 9.0), 7.0) << "a fresh spline holds like a step";

    // Unscaled curves act on seconds and extrapolate.
    SplineCurve spline;
    spline.setCoefficients(1.0, 2.0, 3.0);
    EXPECT_DOUBLE_EQ(spline.interpolate(1.0, 2.0, 1.0, 0.0), 1.0 + 2.0 + 8.0 + 24.0);
    const PolynomialCurve<2> polynomial({ 1.0, -1.0 });
    EXPECT_DOUBLE_EQ(polynomial.interpolate(0.0, 3.0, 1.0, 99.0), 1.0 + 3.0 - 9.0);
    const CosinusCurve<2> cosine(2.0, 0.5, 0.25, { 1.0, 3.0 });
    EXPECT_DOUBLE_EQ(cosine.interpolate(0.0, 2.0, 1.0, 99.0), 1.0 + 2.0 * std::cos(1.25) + 1.0 + 6.0);
}

TEST(Curve, IntegrationOfEveryKindMatchesTheSegmentArea)
{
    for (const KindCase& kind : kinds()) {
        std::shared_ptr<Curve> curve = CurveCreator::createCurve(kind.type);
        if (kind.type == Constants::Spline) {
            auto spline = std::make_shared<SplineCurve>();
            spline->setCoefficients(0.5, -0.25, 0.125);
            curve = spline;
        }
        for (const auto& [duration, y0, y1] : { std::tuple { 2.0, 1.0, 3.0 }, std::tuple { 0.5, -4.0, 2.0 } }) {
            const auto [raw, integral] = curve->integrate(duration, y0, y1);
            const std::unique_ptr<Curve> antiderivative(raw);
            EXPECT_NEAR(integral, integrateNumerically(*curve, duration, duration, y0, y1), 1e-9) << kind.name;
            // The antiderivative starts at the given offset and follows the area under the segment.
            EXPECT_NEAR(antiderivative->interpolate(duration, 0.0, 10.0, 0.0), 10.0, 1e-12) << kind.name;
            for (double part : { 0.3, 0.7, 1.0 })
                EXPECT_NEAR(antiderivative->interpolate(duration, part * duration, 10.0, 0.0),
                    10.0 + integrateNumerically(*curve, duration, part * duration, y0, y1), 1e-9)
                    << kind.name << " up to " << part;
        }
    }
}

TEST(Curve, IntegrationExamples)
{
    const auto [raw, integral] = LinearCurve().integrate(2.0, 1.0, 3.0);
    const std::unique_ptr<Curve> antiderivative(raw);
    EXPECT_DOUBLE_EQ(integral, 4.0);
    auto* polynomial = dynamic_cast<PolynomialCurve<2>*>(antiderivative.get());
    ASSERT_NE(polynomial, nullptr);
    EXPECT_EQ(typeid(*antiderivative), typeid(PolynomialCurve<2>));
    EXPECT_DOUBLE_EQ(polynomial->coefficients()[0], 1.0);
    EXPECT_DOUBLE_EQ(polynomial->coefficients()[1], 0.5);

    const auto [rawSine, sineIntegral] = SinusoidalDecreaseCurve().integrate(1.0, 0.0, 1.0);
    const std::unique_ptr<Curve> sineAntiderivative(rawSine);
    EXPECT_NEAR(sineIntegral, 2.0 / kPi, 1e-15);
    EXPECT_EQ(typeid(*sineAntiderivative), typeid(CosinusCurve<2>));
    EXPECT_NEAR(sineAntiderivative->interpolate(1.0, 0.0, 0.0, 0.0), 0.0, 1e-15);

    const auto [rawStep, stepIntegral] = StepCurve().integrate(3.0, 2.0, 99.0);
    const std::unique_ptr<Curve> stepAntiderivative(rawStep);
    EXPECT_EQ(stepIntegral, 6.0);
    EXPECT_EQ(typeid(*stepAntiderivative), typeid(PolynomialCurve<1>));
}

TEST(Curve, ScaledKindsIntegrateZeroLengthSegmentsWithoutDividingByZero)
{
    for (const KindCase& kind : kinds()) {
        const auto [raw, integral] = CurveCreator::createCurve(kind.type)->integrate(0.0, 1.0, 3.0);
        const std::unique_ptr<Curve> antiderivative(raw);
        EXPECT_EQ(integral, 0.0) << kind.name;
        EXPECT_EQ(antiderivative->interpolate(0.0, 0.0, 5.0, 0.0), 5.0) << kind.name;
    }
}

TEST(Curve, RepeatedIntegrationStopsAtTheSeventhOrder)
{
    const std::vector<std::shared_ptr<Curve>> starts { std::make_shared<StepCurve>(),
        std::make_shared<SinusoidalCurve>(), std::make_shared<SplineCurve>() };
    for (const std::shared_ptr<Curve>& start : starts) {
        std::unique_ptr<Curve> current(start->clone());
        // Up to the seventh order: a step gives a first-degree polynomial, a sinus a one-term cosine
        // curve, a spline a fourth-degree polynomial.
        const int integrations = dynamic_cast<SplineCurve*>(start.get()) ? 4
            : dynamic_cast<StepCurve*>(start.get())                      ? 7
                                                                         : 6;
        for (int i = 0; i < integrations; ++i) {
            // Each result integrates to the area under itself.
            const auto [raw, integral] = current->integrate(1.5, 0.5, 2.0);
            EXPECT_NEAR(integral, integrateNumerically(*current, 1.5, 1.5, 0.5, 2.0), 1e-9) << i;
            current.reset(raw);
        }
        const bool isCosine = dynamic_cast<CosinusCurve<7>*>(current.get()) != nullptr;
        EXPECT_TRUE(isCosine || dynamic_cast<PolynomialCurve<7>*>(current.get()) != nullptr);
        expectCriticalThrow<std::runtime_error>([&current] { delete current->integrate(1.0, 0.0, 1.0).first; },
            "Integration of a polynom of this order is not supported.");
    }
}

TEST(Curve, IntegrationResultsAreNotSerializableButStayUsable)
{
    const PolynomialCurve<3> polynomial({ 1.0, 0.0, 0.0 });
    const CosinusCurve<4> cosine(1.0, 1.0, 0.0, { 0.0, 0.0, 0.0, 0.0 });
    for (const Curve* curve : std::initializer_list<const Curve*> { &polynomial, &cosine }) {
        expectCriticalThrow<std::runtime_error>([curve] { curve->type(); }, "Curve is not serializable!");
        expectCriticalThrow<std::runtime_error>([curve] { curve->name(); }, "Curve is not serializable!");
        expectCriticalThrow<std::runtime_error>([curve] { curve->shortName(); }, "Curve is not serializable!");
    }
    EXPECT_EQ(polynomial.interpolate(0.0, 2.0, 1.0, 0.0), 3.0);
}

TEST(CurveCreator, EveryKindMapsBackToItselfByNumberLongNameAndShortName)
{
    for (const KindCase& kind : kinds()) {
        const std::shared_ptr<Curve> curve = CurveCreator::createCurve(kind.type);
        EXPECT_EQ(typeid(*curve), kind.classType) << kind.name;
        EXPECT_EQ(curve->type(), kind.type);
        EXPECT_EQ(curve->name(), QString::fromLatin1(kind.name));
        EXPECT_EQ(curve->shortName(), QString::fromLatin1(kind.shortName));
        EXPECT_EQ(CurveCreator::stringToType_throw(curve->name()), kind.type);
        EXPECT_EQ(CurveCreator::shortStringToType_throw(curve->shortName()), kind.type);
        EXPECT_EQ(CurveCreator::stringToType(curve->name()), kind.type);
        EXPECT_EQ(CurveCreator::shortStringToType(curve->shortName()), kind.type);
        EXPECT_EQ(typeid(*CurveCreator::createCurve(curve->name())), kind.classType);
        EXPECT_EQ(typeid(*CurveCreator::createCurve_throw(curve->name())), kind.classType);
        const std::unique_ptr<Curve> copy(curve->clone());
        EXPECT_EQ(typeid(*copy), kind.classType);
        EXPECT_NE(copy.get(), curve.get());
    }
    EXPECT_EQ(static_cast<int>(Constants::SinusoidalIncrease), 7);
    EXPECT_EQ(static_cast<int>(Constants::Spline), 9);
}

TEST(CurveCreator, UnknownNamesAndNumbersFallBackToLinearOrThrowWithoutLogging)
{
    EXPECT_EQ(typeid(*CurveCreator::createCurve(static_cast<Constants::CurveType>(42))), typeid(LinearCurve));
    EXPECT_EQ(typeid(*CurveCreator::createCurve(static_cast<Constants::CurveType>(-1))), typeid(LinearCurve));
    EXPECT_EQ(typeid(*CurveCreator::createCurve(QString::fromLatin1("Bogus"))), typeid(LinearCurve));

    struct Case
    {
        std::function<Constants::CurveType()> convert;
        std::function<Constants::CurveType()> convertOrThrow;
        std::string text;
    };
    const std::vector<Case> cases {
        { [] { return CurveCreator::stringToType(QStringLiteral("linear")); },
            [] { return CurveCreator::stringToType_throw(QStringLiteral("linear")); }, "Invalid curve type linear!" },
        { [] { return CurveCreator::stringToType(QStringLiteral("L")); },
            [] { return CurveCreator::stringToType_throw(QStringLiteral("L")); }, "Invalid curve type L!" },
        { [] { return CurveCreator::shortStringToType(QStringLiteral("Spline")); },
            [] { return CurveCreator::shortStringToType_throw(QStringLiteral("Spline")); },
            "Invalid curve type Spline!" },
        { [] { return CurveCreator::shortStringToType(QString::fromUtf8("Sü")); },
            [] { return CurveCreator::shortStringToType_throw(QString::fromUtf8("Sü")); }, "Invalid curve type Sü!" },
    };
    Merix::Test::MessageCapture capture;
    for (const Case& c : cases) {
        EXPECT_EQ(c.convert(), Constants::Linear) << c.text;
        try {
            c.convertOrThrow();
            ADD_FAILURE() << "expected " << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    EXPECT_THROW(CurveCreator::createCurve_throw(QStringLiteral("Bogus")), std::invalid_argument);
    EXPECT_TRUE(capture.messages().empty()) << "name errors are not logged";
}

TEST(Curve, ClonesCopyTheFieldsAndShareNothing)
{
    SplineCurve spline;
    spline.setCoefficients(1.0, 2.0, 3.0);
    const std::unique_ptr<Curve> copy(spline.clone());
    spline.setCoefficients(0.0, 0.0, 0.0);
    EXPECT_EQ(copy->interpolate(1.0, 1.0, 0.0, 0.0), 6.0);

    const CosinusCurve<3> cosine(2.0, 3.0, 0.5, { 1.0, 2.0, 3.0 });
    const std::unique_ptr<Curve> cosineCopy(cosine.clone());
    EXPECT_EQ(typeid(*cosineCopy), typeid(CosinusCurve<3>));
    EXPECT_EQ(cosineCopy->interpolate(0.0, 0.7, 1.0, 0.0), cosine.interpolate(0.0, 0.7, 1.0, 0.0));
}
