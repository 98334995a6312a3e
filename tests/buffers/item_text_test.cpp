#include "buffer_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/units/unit.h"

#include <gtest/gtest.h>

#include <locale>
#include <memory>
#include <string>

using namespace Merix::Core;
namespace Math = Merix::Math;

namespace {

/// The text of one item in a fresh column of its type.
template <class T>
std::string textOf(const T& item)
{
    BufferSet::TypedBuffer<T> column("Item", true, item);
    column.resize(1, 0);
    return column.itemToString(0);
}

TEST(ItemText, EveryKindOfItem)
{
    Math::matrix44f translation;
    translation(0, 3) = 5.0f;
    translation(1, 3) = 6.0f;
    translation(2, 3) = 7.0f;
    const Math::matrix33d stored([](int r, int c) { return double(c * 3 + r + 1); }); // 1 to 9 in storage order
    IntList16 three;
    for (int i = 0; i < 3; ++i)
        three.push_back(i);
    DoubleList64 many;
    many.resize(100000);

    const std::pair<std::string, std::string> cases[] = {
        { textOf(true), "1" },
        { textOf(false), "0" },
        { textOf('A'), "A" },
        { textOf(char(0)), std::string(1, '\0') },
        { textOf((unsigned char)65), "65" },
        { textOf(-3), "-3" },
        { textOf(4000000000u), "4000000000" },
        { textOf(2.5f), "2.5" },
        { textOf(0.1f), "0.1" },
        { textOf(1234567.0f), "1.23457e+06" },
        { textOf(1e-5f), "1e-05" },
        { textOf(100.0), "100" },
        { textOf(1234567.0), "1.23457e+06" },
        { textOf(-0.25), "-0.25" },
        { textOf(std::numeric_limits<double>::infinity()), "inf" },
        { textOf(Math::vec2f(3, 4)), "(3, 4)" },
        { textOf(Math::vec2d(3, 4)), "(3, 4)" },
        { textOf(Math::vec3f(1, 0.5f, -2)), "(1, 0.5, -2)" },
        { textOf(Math::vec3d(1, 0.5, -2)), "(1, 0.5, -2)" },
        { textOf(Math::vec4f(0, 0, 0, 1.5f)), "(0, 0, 0, 1.5)" },
        { textOf(Math::quatf()), "quat(scalar:1, vector:(0, 0, 0))" },
        { textOf(Math::quatd(0.5, 1, 2, 3)), "quat(scalar:0.5, vector:(1, 2, 3))" },
        { textOf(Math::matrix33f()), "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]" },
        { textOf(stored), "[[1, 4, 7], [2, 5, 8], [3, 6, 9]]" },
        { textOf(translation), "[[1, 0, 0, 5], [0, 1, 0, 6], [0, 0, 1, 7], [0, 0, 0, 1]]" },
        { textOf(Math::matrix44d()), "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]" },
        { textOf(Color32(255, 128, 0, 255)), "255 128 0 255" },
        { textOf(ParentIdAndLevel { 42, 1 }), "42, 1" },
        { textOf(IntList32()), "Size: 0" },
        { textOf(three), "Size: 3" },
        { textOf(many), "Size: 100000" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
}

TEST(ItemText, IgnoresTheGlobalLocale)
{
    struct GroupedNumbers : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupedNumbers));
    const std::string number = textOf(1234.5);
    const std::string count = textOf(4000000000u);
    std::locale::global(previous);
    EXPECT_EQ(number, "1234.5");
    EXPECT_EQ(count, "4000000000");
}

template <class T>
class ListItemText : public ::testing::Test
{ };
using AllListTypes = Merix::Test::GTestTypes<ListElementTypes>::Type;
TYPED_TEST_SUITE(ListItemText, AllListTypes);

TYPED_TEST(ListItemText, CountsElementsAndLeavesThemInPlace)
{
    using T = TypeParam;
    BufferSet::TypedBuffer<T> column("Lists", true, Merix::Test::sampleItem<T>(3)); // four elements
    column.resize(2, 0);
    const auto* elements = column.typedData()[1].data();
    EXPECT_EQ(column.itemToString(1), "Size: 4");
    EXPECT_FALSE(column.itemToQuantity(1).has_value());
    EXPECT_EQ(column.typedData()[1].data(), elements);
    EXPECT_TRUE(Merix::Test::sameItem(column.typedData()[1], Merix::Test::sampleItem<T>(3)));
    column.resize(40, 0);
    EXPECT_EQ(column.itemToString(39), "Size: 4");
}

double scalarValue(const std::optional<QuantityWrapper>& quantity)
{
    const auto* wrapped = dynamic_cast<const QuantityWrapper::WrapperImpl<ScalarQuantity>*>(quantity->wrapped());
    return wrapped ? wrapped->quantity().value() : -1.0;
}

TEST(ItemQuantity, FloatDoubleAndThreeVectorsOnly)
{
    const Units::Unit metre = Units::Registry::Instance().query("m");
    BufferSet set;
    set.resize(1);
    auto* length = set.addUniqueBuffer<float>("Length", false, nullptr, 0.5f);
    auto* mass = set.addUniqueBuffer<double>("Mass", false, nullptr, 2.0);
    auto* velocity = set.addUniqueBuffer<Math::vec3f>("Velocity", false, nullptr, Math::vec3f(1, 2, 3));
    length->setUnit(metre);

    const std::optional<QuantityWrapper> lengthQuantity = length->itemToQuantity(0);
    ASSERT_TRUE(lengthQuantity.has_value());
    EXPECT_EQ(lengthQuantity->unit(), metre);
    EXPECT_EQ(scalarValue(lengthQuantity), 0.5);
    const std::optional<QuantityWrapper> massQuantity = mass->itemToQuantity(0);
    ASSERT_TRUE(massQuantity.has_value());
    EXPECT_EQ(massQuantity->unit(), Units::Unit::dimensionless());
    EXPECT_EQ(scalarValue(massQuantity), 2.0);
    const std::optional<QuantityWrapper> velocityQuantity = velocity->itemToQuantity(0);
    ASSERT_TRUE(velocityQuantity.has_value());
    const auto* vector = dynamic_cast<const QuantityWrapper::WrapperImpl<Vec3dQuantity>*>(velocityQuantity->wrapped());
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->quantity().value(), Math::vec3d(1, 2, 3));

    // Other element types carry no quantity, whatever their unit.
    const std::unique_ptr<BufferSet::AbstractBuffer> others[] = {
        std::make_unique<BufferSet::TypedBuffer<int>>("", true, 1),
        std::make_unique<BufferSet::TypedBuffer<Math::vec2f>>("", true, Math::vec2f()),
        std::make_unique<BufferSet::TypedBuffer<Math::vec4f>>("", true, Math::vec4f()),
        std::make_unique<BufferSet::TypedBuffer<Math::quatd>>("", true, Math::quatd()),
        std::make_unique<BufferSet::TypedBuffer<Math::matrix33f>>("", true, Math::matrix33f()),
        std::make_unique<BufferSet::TypedBuffer<Color32>>("", true, Color32()),
        std::make_unique<BufferSet::TypedBuffer<ParentIdAndLevel>>("", true, ParentIdAndLevel()),
        std::make_unique<BufferSet::TypedBuffer<Vec3fList32>>("", true, Vec3fList32()),
    };
    for (const auto& column : others) {
        column->setUnit(metre);
        column->resize(1, 0);
        EXPECT_FALSE(column->itemToQuantity(0).has_value()) << column->typeIndex().name();
    }
}

} // namespace
