#include "core/objects/variant_ids.h"
#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/scene/merix_core.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/build_info.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include "common/message_capture.h"

#include <QtCore/QDateTime>
#include <QtCore/QMetaEnum>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

using namespace Merix::Core;
using namespace Merix::Math;
using Merix::Test::MessageCapture;

namespace {

class MerixCoreStart : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        previousThreads = ExecutableSettings::Instance()->defaultNumberOfThreads;
        MessageCapture capture;
        MerixCore::initializeCore();
        startupMessages = capture.messages();
        startupThreads = ExecutableSettings::Instance()->defaultNumberOfThreads;
    }
    // The scenes of the other tests of this program keep the count they had before.
    static void TearDownTestSuite() { ExecutableSettings::Instance()->setDefaultNumberOfThreads(previousThreads); }
    static inline std::vector<Merix::Test::CapturedMessage> startupMessages;
    static inline int previousThreads = 1;
    static inline int startupThreads = 0;
};

int typeId(const char* name)
{
    return QMetaType::type(name);
}

// A value put into a QVariant comes back unchanged and reports the registered type.
template <class T>
void expectRoundTrip(const char* name, const T& value)
{
    SCOPED_TRACE(name);
    const QVariant variant = QVariant::fromValue(value);
    EXPECT_EQ(variant.userType(), typeId(name));
    ASSERT_TRUE(variant.canConvert<T>());
    EXPECT_TRUE(variant.value<T>() == value);
    // Made from the id alone, the variant holds the type's default value.
    const QVariant byId(typeId(name), nullptr);
    EXPECT_TRUE(byId.isValid());
    EXPECT_TRUE(byId.value<T>() == T());
}

// Qt's own order of two values of one registered type (QVariant's operator< is deprecated).
template <class T>
int qtCompare(const T& a, const T& b)
{
    int result = 0;
    EXPECT_TRUE(QMetaType::compare(&a, &b, qMetaTypeId<T>(), &result));
    return result;
}

} // namespace

TEST_F(MerixCoreStart, KeepsTheIdsInOrderAndReservesTheOthers)
{
    const VariantIds& ids = *VariantIds::Instance();
    const std::pair<const char*, std::int32_t> registered[] = {
        { "vec3f", ids.m_Vec3f },
        { "vec3d", ids.m_Vec3d },
        { "vec4f", ids.m_Vec4f },
        { "vec4d", ids.m_Vec4d },
        { "quatf", ids.m_Quatf },
        { "quatd", ids.m_Quatd },
        { "eulerf", ids.m_Eulerf },
        { "eulerd", ids.m_Eulerd },
        { "matrix44f", ids.m_Matrix44f },
        { "matrix44d", ids.m_Matrix44d },
        { "SymmetricMatrix33d", ids.m_SymmetricMatrix33d },
        { "FilePath", ids.m_FilePath },
        { "FrameInfo", ids.m_FrameInfo },
        { "Color32", ids.m_Color32 },
        { "TimeDuration", ids.m_TimeDuration },
        { "Unit", ids.m_Unit },
    };
    std::set<std::int32_t> distinct;
    for (const auto& [name, id] : registered) {
        EXPECT_EQ(id, typeId(name)) << name;
        EXPECT_GE(id, int(QMetaType::User)) << name;
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), std::size(registered));
    // Registered in field order.
    EXPECT_LT(ids.m_Color32, ids.m_TimeDuration);
    EXPECT_LT(ids.m_TimeDuration, ids.m_Unit);
    EXPECT_LT(ids.m_FilePath, ids.m_FrameInfo);
    EXPECT_LT(ids.m_FrameInfo, ids.m_Color32);
}

TEST_F(MerixCoreStart, StartsWithoutMessages)
{
    for (const Merix::Test::CapturedMessage& message : startupMessages)
        ADD_FAILURE() << message.text.toStdString();
}

TEST_F(MerixCoreStart, GivesScenesTheThreadsOfTheProcess)
{
    // What OpenMP was given (OMP_NUM_THREADS) when set, the processors of the process's CPU set otherwise.
    const int expected = isEnvironmentVarSet("OMP_NUM_THREADS")
        ? OMP::get_max_threads()
        : ParallelUtils::CpuTopology::Instance()->processorCount();
    EXPECT_TRUE(ExecutableSettings::Instance()->initialized());
    EXPECT_EQ(startupThreads, expected);
}

TEST_F(MerixCoreStart, AliasesShareOneId)
{
    EXPECT_EQ(typeId("FilePath"), typeId("Merix::Core::FilePath"));
    EXPECT_EQ(typeId("Color32"), typeId("Merix::Core::Color32"));
    EXPECT_EQ(typeId("FrameInfo"), typeId("Merix::Core::FrameInfo"));
    EXPECT_EQ(typeId("TimeDuration"), typeId("Merix::Core::TimeDuration"));
    EXPECT_EQ(typeId("Unit"), typeId("Merix::Core::Units::Unit"));
    EXPECT_EQ(typeId("MERIX::ObjectType"), typeId("Merix::Core::Constants::ObjectType"));
    EXPECT_NE(typeId("MERIX::ObjectType"), int(QMetaType::UnknownType));
    EXPECT_EQ(typeId("QDateTime"), int(QMetaType::QDateTime));
    EXPECT_NE(typeId("QtMsgType"), int(QMetaType::UnknownType));
    // The declared name is what a variant reports.
    EXPECT_STREQ(QVariant::fromValue(vec3f(1, 2, 3)).typeName(), "vec3f");
    EXPECT_STREQ(QVariant::fromValue(quatd()).typeName(), "quatd");
    EXPECT_STREQ(QVariant::fromValue(SymmetricMatrix33d()).typeName(), "SymmetricMatrix33d");
    EXPECT_STREQ(QVariant::fromValue(FilePath("a")).typeName(), "Merix::Core::FilePath");
    EXPECT_STREQ(QVariant::fromValue(kRed).typeName(), "Merix::Core::Color32");
    EXPECT_STREQ(QVariant::fromValue(Units::Unit()).typeName(), "Merix::Core::Units::Unit");
    EXPECT_STREQ(QVariant::fromValue(TimeDuration()).typeName(), "Merix::Core::TimeDuration");
    EXPECT_EQ(QVariant::fromValue(vec3f()).userType(), VariantIds::Instance()->m_Vec3f);
}

TEST_F(MerixCoreStart, RegisteredValuesRoundTripThroughQVariant)
{
    expectRoundTrip("vec3f", vec3f(1.5f, -2, 3));
    expectRoundTrip("vec3d", vec3d(1e300, -2, 0.125));
    expectRoundTrip("vec4f", vec4f(1, 2, 3, 4));
    expectRoundTrip("vec4d", vec4d(-1, 0, 1, 2));
    expectRoundTrip("quatf", quatf(0.5f, 0.5f, -0.5f, 0.5f));
    expectRoundTrip("quatd", quatd(0, 1, 0, 0));
    expectRoundTrip("eulerf", eulerf(10, 20, 30));
    expectRoundTrip("eulerd", eulerd(-90, 0, 45.5));
    matrix44f m44f;
    m44f(0, 3) = 7;
    m44f(2, 1) = -1;
    expectRoundTrip("matrix44f", m44f);
    matrix44d m44d;
    m44d(3, 0) = 2;
    expectRoundTrip("matrix44d", m44d);
    expectRoundTrip("SymmetricMatrix33d", SymmetricMatrix33d(1, 2, 3, 4, 5, 6));
    expectRoundTrip("FilePath", FilePath("meshes/a.obj"));
    expectRoundTrip("Color32", Color32(1, 2, 3, 4));
    expectRoundTrip("TimeDuration", TimeDuration("1m:30s"));
    expectRoundTrip("Unit", Units::Registry::Instance().query("km h^-1"));
    expectRoundTrip("MERIX::ObjectType", Constants::ObjectType::ObjectCollider);
    // Known to Qt by name only (for queued signal arguments), not declared for QVariant::fromValue.
    const QtMsgType critical = QtCriticalMsg;
    const QVariant message(typeId("QtMsgType"), &critical);
    EXPECT_EQ(*static_cast<const QtMsgType*>(message.constData()), QtCriticalMsg);
    expectRoundTrip("QDateTime", QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
}

TEST_F(MerixCoreStart, DefaultValuesMadeByQt)
{
    EXPECT_EQ(QVariant(typeId("vec3d"), nullptr).value<vec3d>(), vec3d(0, 0, 0));
    EXPECT_EQ(QVariant(typeId("quatd"), nullptr).value<quatd>(), quatd(1, 0, 0, 0));
    EXPECT_EQ(QVariant(typeId("quatf"), nullptr).value<quatf>(), quatf(1, 0, 0, 0));
    EXPECT_EQ(QVariant(typeId("eulerf"), nullptr).value<eulerf>(), eulerf(0, 0, 0));
    EXPECT_EQ(QVariant(typeId("matrix44f"), nullptr).value<matrix44f>(), matrix44f::identity());
    EXPECT_EQ(QVariant(typeId("matrix44d"), nullptr).value<matrix44d>(), matrix44d::identity());
    EXPECT_EQ(QVariant(typeId("SymmetricMatrix33d"), nullptr).value<SymmetricMatrix33d>(),
        SymmetricMatrix33d(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(QVariant(typeId("Color32"), nullptr).value<Color32>(), Color32(0, 0, 0, 0));
    const FilePath path = QVariant(typeId("FilePath"), nullptr).value<FilePath>();
    EXPECT_TRUE(path.m_path.isEmpty() && path.m_filter.isEmpty());
}

TEST_F(MerixCoreStart, TypeTraitsDeclaredToQt)
{
    for (const char* name : { "vec3f", "vec4d", "Color32" }) {
        const QMetaType::TypeFlags flags = QMetaType::typeFlags(typeId(name));
        EXPECT_TRUE(flags & QMetaType::MovableType) << name;
        EXPECT_TRUE(flags & QMetaType::NeedsConstruction) << name;
    }
    EXPECT_FALSE(QMetaType::typeFlags(typeId("FilePath")) & QMetaType::MovableType);
    EXPECT_TRUE(QMetaType::typeFlags(typeId("MERIX::ObjectType")) & QMetaType::IsEnumeration);
    EXPECT_TRUE(QMetaType::typeFlags(typeId("QtMsgType")) & QMetaType::IsEnumeration);
    EXPECT_EQ(QMetaType::sizeOf(typeId("QtMsgType")), 4);
}

TEST_F(MerixCoreStart, FilePathVariantsCompareForEqualityOnly)
{
    const QVariant a = QVariant::fromValue(FilePath("a"));
    EXPECT_TRUE(a == QVariant::fromValue(FilePath("a")));
    EXPECT_FALSE(a == QVariant::fromValue(FilePath("b")));
    EXPECT_TRUE(a != QVariant::fromValue(FilePath("b")));

    const FilePath x("x");
    const FilePath y("y");
    int result = 0;
    EXPECT_THROW(QMetaType::compare(&x, &y, typeId("FilePath"), &result), std::logic_error);
}

TEST_F(MerixCoreStart, UnitVariantsCompareByIdentityAndReadAsTheirAbbreviation)
{
    const Units::Registry& units = Units::Registry::Instance();
    const QVariant joule = QVariant::fromValue(units.query("J"));
    EXPECT_TRUE(joule == QVariant::fromValue(units.query("J")));
    // Equal description, different unit.
    EXPECT_FALSE(joule == QVariant::fromValue(units.query("N m")));
    EXPECT_LT(qtCompare(units.query("\u00b0"), units.query("rad")), 0);
    EXPECT_GT(qtCompare(units.query("rad"), units.query("\u00b0")), 0);

    const QVariant celsius = QVariant::fromValue(units.query("\u00b0C"));
    ASSERT_TRUE(celsius.canConvert<QString>());
    EXPECT_EQ(celsius.toString(), QString::fromUtf8("\u00b0C"));
    EXPECT_EQ(QVariant::fromValue(Units::Unit()).toString(), QString());
}

TEST_F(MerixCoreStart, DurationVariantsCompareBySecondsAndReadAsTheirText)
{
    const QVariant ninety = QVariant::fromValue(TimeDuration(90.0));
    EXPECT_TRUE(ninety == QVariant::fromValue(TimeDuration("1m:30s")));
    EXPECT_FALSE(ninety == QVariant::fromValue(TimeDuration("91s")));
    EXPECT_LT(qtCompare(TimeDuration("59s"), TimeDuration("1m")), 0);
    EXPECT_GT(qtCompare(TimeDuration(90.0), TimeDuration("1m")), 0);
    EXPECT_EQ(qtCompare(TimeDuration(90.0), TimeDuration("1m:30s")), 0);
    ASSERT_TRUE(ninety.canConvert<QString>());
    EXPECT_EQ(ninety.toString(), QStringLiteral("1m:30s"));
}

TEST_F(MerixCoreStart, RegisteringAgainKeepsTheIds)
{
    const VariantIds before = *VariantIds::Instance();
    MessageCapture capture;
    MerixCore::registerCustomQVariantTypes();
    const VariantIds& after = *VariantIds::Instance();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(VariantIds)), 0);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(ObjectTypeEnumeration, KeysAndValuesThroughTheMetaObject)
{
    const QMetaEnum objectType = QMetaEnum::fromType<Constants::ObjectType>();
    bool ok = false;
    EXPECT_EQ(objectType.keyToValue("ObjectCollider", &ok), 64);
    EXPECT_TRUE(ok);
    EXPECT_EQ(objectType.valueToKey(8), nullptr);
    EXPECT_EQ(objectType.valueToKey(32), nullptr);
    EXPECT_STREQ(objectType.valueToKey(2048), "ObjectTransform");
    EXPECT_EQ(objectType.keyCount(), 11);
    EXPECT_STREQ(objectType.scope(), "Merix::Core::Constants");

    const QMetaObject& constants = Constants::staticMetaObject;
    EXPECT_EQ(constants.enumeratorCount(), 4);
    EXPECT_EQ(QMetaEnum::fromType<Constants::ReturnType>().keyToValue("ReturnAborted"), 7);
    EXPECT_EQ(QMetaEnum::fromType<Constants::MeshExportFormats>().keyToValue("Ply_Binary"), 2);
    EXPECT_EQ(QMetaEnum::fromType<Constants::CameraUpAxis>().keyToValue("AXIS_Z"), 1);
}

TEST(MerixCore, VersionIsTheBuildVersion)
{
    EXPECT_EQ(MerixCore::getVersion().toFullString(), BuildInfo::buildVersion().toFullString());
    EXPECT_EQ(MerixCore::getVersion().toString(), "5.1.0");
}
