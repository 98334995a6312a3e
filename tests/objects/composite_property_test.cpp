#include "core/objects/composite_property_helper.h"
#include "core/scene/merix_core.h"
#include "core/objects/object.h"

#include "common/expect_critical.h"
#include "common/qt_printers.h"
#include "test_objects.h"

#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Math;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ShapeObject;

namespace {

class CompositeProperties : public testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    CompositeProperties() { object.initializeProperties(); }

    QMetaProperty property(const char* name) const
    {
        return object.metaObject()->property(object.metaObject()->indexOfProperty(name));
    }
    int indexOf(const char* name) const { return object.metaObject()->indexOfProperty(name); }

    ShapeObject object;
};

TEST_F(CompositeProperties, VectorsEulerAnglesAndSymmetricMatricesAreComposite)
{
    struct Case
    {
        const char* property;
        QStringList atomicNames;
    };
    const Case cases[] = {
        { "position", { "positionX", "positionY", "positionZ" } },
        { "velocity", { "velocityX", "velocityY", "velocityZ" } },
        { "color", { "colorX", "colorY", "colorZ", "colorW" } },
        { "weights", { "weightsX", "weightsY", "weightsZ", "weightsW" } },
        { "orientation", { "orientationPHI", "orientationTHETA", "orientationPSI" } },
        { "tilt", { "tiltPHI", "tiltTHETA", "tiltPSI" } },
        { "stress", { "stressXX", "stressXY", "stressXZ", "stressYY", "stressYZ", "stressZZ" } },
        { "rotation", {} },
        { "radius", {} },
        { "hollow", {} },
        { "shape", {} },
        { "objectName", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        EXPECT_EQ(CompositePropertyHelper::isCompositeDatastructure(property(c.property)), !c.atomicNames.isEmpty());
        EXPECT_EQ(CompositePropertyHelper::propertyNamesForCompositeDatastructure(property(c.property)), c.atomicNames);
    }
}

TEST_F(CompositeProperties, PostfixListsPerType)
{
    const QStringList vec3 { "X", "Y", "Z" };
    const QStringList vec4 { "X", "Y", "Z", "W" };
    const QStringList euler { "PHI", "THETA", "PSI" };
    const QStringList matrix { "XX", "XY", "XZ", "YY", "YZ", "ZZ" };
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixesForVec3(), vec3);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixesForVec4(), vec4);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixesForEuler(), euler);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixesForCompressedSymmetricMatrix(), matrix);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<vec3f>(), vec3);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<vec3d>(), vec3);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<vec4f>(), vec4);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<vec4d>(), vec4);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<eulerf>(), euler);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<eulerd>(), euler);
    EXPECT_EQ(CompositePropertyHelper::getAtomicPropertyPostfixes<SymmetricMatrix33d>(), matrix);
}

TEST_F(CompositeProperties, AtomicValuesSplitInComponentOrder)
{
    const std::vector<QVariant> euler
        = CompositePropertyHelper::getAtomicValues(property("orientation"), QVariant::fromValue(eulerd(10, 20, 30)));
    ASSERT_EQ(euler.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(euler[i].userType(), QMetaType::Double);
        EXPECT_EQ(euler[i].toDouble(), 10.0 * (i + 1));
    }

    const std::vector<QVariant> color
        = CompositePropertyHelper::getAtomicValues(property("color"), QVariant::fromValue(vec4f(1, 2, 3, 4)));
    ASSERT_EQ(color.size(), 4u);
    EXPECT_EQ(color[3].userType(), QMetaType::Float);
    EXPECT_EQ(color[3].toFloat(), 4.0f);

    const std::vector<QVariant> stress = CompositePropertyHelper::getAtomicValues(
        property("stress"), QVariant::fromValue(SymmetricMatrix33d(1, 2, 3, 4, 5, 6)));
    ASSERT_EQ(stress.size(), 6u);
    EXPECT_EQ(stress[1].toDouble(), 2.0);
    EXPECT_EQ(stress[5].toDouble(), 6.0);

    const std::vector<QVariant> flag = CompositePropertyHelper::getAtomicValues(property("hollow"), true);
    ASSERT_EQ(flag.size(), 1u);
    EXPECT_EQ(flag[0], QVariant(true));

    for (const QVariant& unconvertible : { QVariant(), QVariant(QStringLiteral("abc")), QVariant(2.0) }) {
        const std::vector<QVariant> zeros
            = CompositePropertyHelper::getAtomicValues(property("position"), unconvertible);
        ASSERT_EQ(zeros.size(), 3u);
        for (const QVariant& component : zeros)
            EXPECT_EQ(component.toDouble(), 0.0);
    }
}

TEST_F(CompositeProperties, SetAtomicValueReplacesOneComponent)
{
    const QVariant velocity = QVariant::fromValue(vec3f(1, 2, 3));
    const QVariant result
        = CompositePropertyHelper::setAtomicValue(property("velocity"), velocity, 2, QStringLiteral("7.5"));
    EXPECT_EQ(result.userType(), VariantIds::Instance()->m_Vec3f);
    EXPECT_TRUE(result.value<vec3f>() == vec3f(1, 2, 7.5f));
    EXPECT_TRUE(velocity.value<vec3f>() == vec3f(1, 2, 3)) << "the input stays";

    EXPECT_TRUE(CompositePropertyHelper::setAtomicValue(property("velocity"), QVariant(), 2, 7.5).value<vec3f>()
        == vec3f(0, 0, 7.5f));
    EXPECT_TRUE(
        CompositePropertyHelper::setAtomicValue(property("velocity"), velocity, 0, QStringLiteral("abc")).value<vec3f>()
        == vec3f(0, 2, 3));
    EXPECT_TRUE(
        CompositePropertyHelper::setAtomicValue(property("orientation"), QVariant::fromValue(eulerd(10, 20, 30)), 1, 45)
            .value<eulerd>()
        == eulerd(10, 45, 30));
    EXPECT_TRUE(
        CompositePropertyHelper::setAtomicValue(property("stress"), QVariant(), 5, 9.0).value<SymmetricMatrix33d>()
        == SymmetricMatrix33d(0, 0, 0, 0, 0, 9));
    EXPECT_TRUE(
        CompositePropertyHelper::setAtomicValue(property("weights"), QVariant::fromValue(vec4d(1, 2, 3, 4)), 3, -1)
            .value<vec4d>()
        == vec4d(1, 2, 3, -1));
}

TEST_F(CompositeProperties, SetAtomicValueRefusesComponentsOutsideTheValue)
{
    struct Case
    {
        const char* property;
        int index;
        const char* error;
    };
    const Case cases[] = {
        { "velocity", 3, "Component index 3 is out of range for vec3f." },
        { "velocity", -1, "Component index -1 is out of range for vec3f." },
        { "color", 4, "Component index 4 is out of range for vec4f." },
        { "orientation", 3, "Component index 3 is out of range for eulerd." },
        { "stress", 6, "Component index 6 is out of range for SymmetricMatrix33d." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        expectCriticalThrow<std::domain_error>(
            [&] { CompositePropertyHelper::setAtomicValue(property(c.property), QVariant(), c.index, 1.0); }, c.error);
    }
}

TEST_F(CompositeProperties, OtherTypesAreNotComposite)
{
    for (const char* name : { "radius", "rotation", "hollow" }) {
        SCOPED_TRACE(name);
        const int userType = property(name).userType();
        expectCriticalThrow<std::domain_error>(
            [&] { CompositePropertyHelper::setAtomicValue(property(name), QVariant(), 0, 1.0); },
            "User type ID " + std::to_string(userType) + " not known as composite type.");
    }
}

TEST_F(CompositeProperties, AtomicNamesMapBackToTheirProperty)
{
    struct Case
    {
        const char* atomicName;
        const char* composite;
    };
    const Case cases[] = {
        { "positionX", "position" },
        { "positionZ", "position" },
        { "positionW", "position" },
        { "colorW", "color" },
        { "velocityY", "velocity" },
        { "orientationPSI", "orientation" },
        { "tiltTHETA", "tilt" },
        { "stressXY", "stress" },
        { "stressXX", "stress" },
        { "stressZZ", "stress" },
        { "positionx", "" },
        { "positionPHI", "" },
        { "orientationX", "" },
        { "massX", "" },
        { "rotationX", "" },
        { "radius", "" },
        { "X", "" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atomicName);
        EXPECT_EQ(
            CompositePropertyHelper::atomicToCompositeProperty(&object, QString::fromUtf8(c.atomicName)), c.composite);
    }
    EXPECT_EQ(object.compositePropertyMetaInfo(QStringLiteral("positionY")),
        object.propertyMetaInfo(QStringLiteral("position")));
    EXPECT_EQ(object.compositePropertyMetaInfo(QStringLiteral("velocityY")), nullptr) << "no record";
    EXPECT_EQ(object.compositePropertyMetaInfo(QStringLiteral("massX")), nullptr);
}

TEST_F(CompositeProperties, DisplayNamesResolveToPropertiesAndComponents)
{
    struct Case
    {
        const char* name;
        const char* property;
        const char* resolved;
    };
    const Case cases[] = {
        { "position", "position", "position" },
        { "Position x", "position", "positionX" },
        { "positionX", "position", "positionX" },
        { "position  z", "position", "positionZ" },
        { "position z ", nullptr, "position z " },
        { "orientation psi", "orientation", "orientationPSI" },
        { "RADIUS", "radius", "radius" },
        { "Inner::radius", "innerradius", "innerradius" },
        { "inner::RADIUS", "innerradius", "innerradius" },
        { "mass x", nullptr, "massX" },
        // Ends with "w", so it is split like a component.
        { "hollow", nullptr, "holloW" },
        { "nothing", nullptr, "nothing" },
        { "velocity x", nullptr, "velocityX" },
        // The single-letter postfixes come first, so matrix components are not found by display name.
        { "stress xy", nullptr, "stress xY" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [index, name]
            = CompositePropertyHelper::convertDisplayNameToPropertyName(&object, QString::fromUtf8(c.name));
        EXPECT_EQ(index, c.property != nullptr ? indexOf(c.property) : -1);
        EXPECT_EQ(name, c.resolved);
    }
}

} // namespace
