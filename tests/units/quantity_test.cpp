#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/quantity.h"
#include "core/units/quantity_wrapper.h"
#include "core/units/unit.h"

#include "common/expect_critical.h"
#include "unit_lookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::unitOf;
using Units::Unit;

namespace {

template <class Q>
QuantityWrapper wrap(const Q& quantity)
{
    return QuantityWrapper(std::make_unique<const QuantityWrapper::WrapperImpl<Q>>(quantity));
}

} // namespace

TEST(Quantity, ConvertsEveryComponent)
{
    const Vec3fQuantity metres(vec3f(1, 2, 3), unitOf("m"));
    const Vec3fQuantity millimetres = metres.convertTo(unitOf("mm"));
    EXPECT_EQ(millimetres.value(), vec3f(1000, 2000, 3000));
    EXPECT_EQ(millimetres.unit(), unitOf("mm"));
    EXPECT_EQ(metres.value(), vec3f(1, 2, 3));
    EXPECT_EQ(metres.unit(), unitOf("m"));

    const Vec3dQuantity speeds(vec3d(36, -72, 0), unitOf("km h^-1"));
    EXPECT_EQ(speeds.convertTo(unitOf("m s^-1")).value(), vec3d(10, -20, 0));

    const ScalarQuantity celsius(20, unitOf("\u00b0C"));
    EXPECT_EQ(celsius.convertToBase().value(), 293.15);
    EXPECT_EQ(celsius.convertToBase().unit(), unitOf("K"));
    EXPECT_EQ(ScalarQuantity(1.5, unitOf("km")).convertToBase().value(), 1500);
    // The base unit of a category need not be a coherent SI unit.
    EXPECT_EQ(ScalarQuantity(2, unitOf("mm min^-1")).convertToBase().value(), 2);
}

TEST(Quantity, ConversionIntoAnotherCategoryFailsAsTheUnitDoes)
{
    const ScalarQuantity energy(1, unitOf("J"));
    expectCriticalThrow<std::runtime_error>(
        [&] { energy.convertTo(unitOf("N m")); }, "Unit of type \"J\" cannot be converted to \"N m\"");
}

TEST(Quantity, UnitFromThePropertyDescription)
{
    const Properties::FloatingPointRange<double> nonNegative(0, std::numeric_limits<double>::infinity());
    PropertyMetaInfo described;
    described.m_QuantityInfo = Properties::QuantityInfo(unitOf("kg m^-3"), nonNegative);
    EXPECT_EQ(ScalarQuantity(1000, described).unit(), unitOf("kg m^-3"));
    EXPECT_EQ(ScalarQuantity(1000, described.m_QuantityInfo).unit(), unitOf("kg m^-3"));
    EXPECT_EQ(Vec3fQuantity(vec3f(1, 2, 3), described).unit(), unitOf("kg m^-3"));

    const PropertyMetaInfo plain;
    EXPECT_FALSE(plain.m_QuantityInfo.isInitialized());
    const ScalarQuantity withoutUnit(4, plain);
    EXPECT_EQ(withoutUnit.unit(), Unit::dimensionless());
    EXPECT_EQ(withoutUnit.value(), 4);
}

TEST(QuantityInfo, OwnsACopyOfItsRange)
{
    Properties::QuantityInfo info(unitOf("s"), Properties::FloatingPointRange<double>(1, 2));
    ASSERT_TRUE(info.isInitialized());
    const Properties::QuantityInfo copy = info;
    info = Properties::QuantityInfo();
    EXPECT_FALSE(info.isInitialized());
    EXPECT_EQ(info.unit(), Unit::dimensionless());
    ASSERT_TRUE(copy.isInitialized());
    EXPECT_EQ(copy.unit(), unitOf("s"));
    const auto& range = dynamic_cast<const Properties::FloatingPointRange<double>&>(copy.range());
    EXPECT_EQ(range.minimum(), 1);
    EXPECT_EQ(range.maximum(), 2);
    expectCriticalThrow<std::runtime_error>([&] { info.range(); }, "Quantity range has not been initialized.");
}

TEST(QuantityWrapper, PrintsTheValueWithItsUnit)
{
    const QuantityWrapper length = wrap(ScalarQuantity(1.5, unitOf("m")));
    EXPECT_EQ(length.toString(Units::PlainText), "1.5 m");
    EXPECT_EQ(length.toString(Units::Html), "1.5&thinsp;m");
    EXPECT_EQ(wrap(ScalarQuantity(1234567.0, unitOf(""))).toString(Units::RawText), "1.23457e+06");

    const QuantityWrapper speed = wrap(Vec3dQuantity(vec3d(1, 2.25, 1e-7), unitOf("m s^-1")));
    EXPECT_EQ(speed.toString(Units::PlainText), "(1, 2.25, 1e-07) m s^-1");
    EXPECT_EQ(speed.toString(Units::Html), "(1, 2.25, 1e-07)&thinsp;m\u22c5s<sup>-1</sup>");
    EXPECT_EQ(speed.unit(), unitOf("m s^-1"));
}

TEST(QuantityWrapper, CopiesAndConversionsAreIndependent)
{
    auto original = std::make_unique<QuantityWrapper>(wrap(Vec3dQuantity(vec3d(1, 2, 3), unitOf("km"))));
    const QuantityWrapper copy(*original);
    const QuantityWrapper converted = original->convertTo(unitOf("m"));
    EXPECT_EQ(original->toString(Units::PlainText), "(1, 2, 3) km");
    original.reset();

    EXPECT_EQ(copy.toString(Units::PlainText), "(1, 2, 3) km");
    EXPECT_NE(dynamic_cast<const QuantityWrapper::WrapperImpl<Vec3dQuantity>*>(copy.wrapped()), nullptr);
    EXPECT_EQ(converted.toString(Units::PlainText), "(1000, 2000, 3000) m");
    EXPECT_EQ(converted.unit(), unitOf("m"));
    const auto* convertedImpl = dynamic_cast<const QuantityWrapper::WrapperImpl<Vec3dQuantity>*>(converted.wrapped());
    ASSERT_NE(convertedImpl, nullptr);
    EXPECT_EQ(convertedImpl->quantity().value(), vec3d(1000, 2000, 3000));
}

TEST(QuantityWrapper, EmptyWrapperCopiesButDoesNotAnswer)
{
    const QuantityWrapper empty(nullptr);
    const QuantityWrapper copy(empty);
    EXPECT_EQ(copy.wrapped(), nullptr);
    expectCriticalThrow<std::logic_error>(
        [&] { copy.toString(Units::PlainText); }, "The quantity wrapper holds no quantity.");
    expectCriticalThrow<std::logic_error>([&] { copy.unit(); }, "The quantity wrapper holds no quantity.");
    expectCriticalThrow<std::logic_error>([&] { copy.convertTo(Unit()); }, "The quantity wrapper holds no quantity.");
}
