#include "common/message_capture.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/frame_info.h"
#include "core/objects/variant_ids.h"
#include "core/objects/xml_reader_helper.h"
#include "core/persistence/scene_saver.h"
#include "core/scene/merix_core.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QBuffer>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QXmlStreamWriter>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Merix::Test {

/// One property of every value kind the scene file stores.
class ValueHolder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double real MEMBER m_real)
    Q_PROPERTY(float single MEMBER m_single)
    Q_PROPERTY(bool flag MEMBER m_flag)
    Q_PROPERTY(int count MEMBER m_count)
    Q_PROPERTY(uint ucount MEMBER m_ucount)
    Q_PROPERTY(qulonglong big MEMBER m_big)
    Q_PROPERTY(qlonglong signedBig MEMBER m_signedBig)
    Q_PROPERTY(QString text MEMBER m_text)
    Q_PROPERTY(Mode mode MEMBER m_mode)
    Q_PROPERTY(Merix::Math::vec3f v3f MEMBER m_v3f)
    Q_PROPERTY(Merix::Math::vec3d v3d MEMBER m_v3d)
    Q_PROPERTY(Merix::Math::vec4f v4f MEMBER m_v4f)
    Q_PROPERTY(Merix::Math::vec4d v4d MEMBER m_v4d)
    Q_PROPERTY(Merix::Math::quatf qf MEMBER m_qf)
    Q_PROPERTY(Merix::Math::quatd qd MEMBER m_qd)
    Q_PROPERTY(Merix::Math::eulerf ef MEMBER m_ef)
    Q_PROPERTY(Merix::Math::eulerd ed MEMBER m_ed)
    Q_PROPERTY(Merix::Math::SymmetricMatrix33d sym MEMBER m_sym)
    Q_PROPERTY(Merix::Math::matrix44d m44 MEMBER m_m44)
    Q_PROPERTY(Merix::Core::FrameInfo frames MEMBER m_frames)
    Q_PROPERTY(Merix::Core::Color32 color MEMBER m_color)
    Q_PROPERTY(Merix::Core::FilePath path MEMBER m_path)
    Q_PROPERTY(Merix::Core::TimeDuration duration MEMBER m_duration)
    Q_PROPERTY(Merix::Core::Units::Unit unit MEMBER m_unit)
    Q_PROPERTY(QSize size MEMBER m_size)

public:
    enum class Mode {
        Off = 0,
        Fast = 2,
    };
    Q_ENUM(Mode)

    double m_real = 0.0;
    float m_single = 0.0f;
    bool m_flag = false;
    int m_count = 0;
    uint m_ucount = 0;
    qulonglong m_big = 0;
    qlonglong m_signedBig = 0;
    QString m_text;
    Mode m_mode = Mode::Off;
    Math::vec3f m_v3f;
    Math::vec3d m_v3d;
    Math::vec4f m_v4f;
    Math::vec4d m_v4d;
    Math::quatf m_qf;
    Math::quatd m_qd;
    Math::eulerf m_ef;
    Math::eulerd m_ed;
    Math::SymmetricMatrix33d m_sym;
    Math::matrix44d m_m44;
    Core::FrameInfo m_frames;
    Core::Color32 m_color;
    Core::FilePath m_path;
    Core::TimeDuration m_duration;
    Core::Units::Unit m_unit = Core::Units::Unit::dimensionless();
    QSize m_size;
};

} // namespace Merix::Test

namespace Merix::Core {
namespace {

using Test::MessageCapture;
using Test::ValueHolder;

QMetaProperty property(const char* name)
{
    const QMetaObject& meta = ValueHolder::staticMetaObject;
    const int index = meta.indexOfProperty(name);
    EXPECT_GE(index, 0) << name;
    return meta.property(index);
}

/// The attributes `writeQVariantToXML` puts on an element, as the writer prints them.
QString written(const char* name, const QVariant& value)
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.writeStartElement(QStringLiteral("p"));
    SceneSaver::writeQVariantToXML(writer, value, property(name));
    writer.writeEndElement();
    return text;
}

/// The value of `name` read from `element` ("<p .../>") through a verbose reader.
QVariant readBack(const char* name, const QString& element)
{
    QByteArray bytes = element.toUtf8();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    XMLReaderHelper reader(true);
    reader.startReading(&buffer, QStringLiteral("values"));
    EXPECT_EQ(reader.readNextStart(), QStringLiteral("p"));
    return reader.getQVariantFromXML(property(name));
}

/// Equality of two values; the math and record types have no comparators registered with Qt.
template <class T>
bool equalAs(const QVariant& a, const QVariant& b)
{
    return a.value<T>() == b.value<T>();
}

bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.userType() != b.userType())
        return false;
    const VariantIds& ids = *VariantIds::Instance();
    const int type = a.userType();
    if (type == ids.m_Vec3f)
        return equalAs<Math::vec3f>(a, b);
    if (type == ids.m_Vec3d)
        return equalAs<Math::vec3d>(a, b);
    if (type == ids.m_Vec4f)
        return equalAs<Math::vec4f>(a, b);
    if (type == ids.m_Vec4d)
        return equalAs<Math::vec4d>(a, b);
    if (type == ids.m_Quatf)
        return equalAs<Math::quatf>(a, b);
    if (type == ids.m_Quatd)
        return equalAs<Math::quatd>(a, b);
    if (type == ids.m_Eulerf)
        return equalAs<Math::eulerf>(a, b);
    if (type == ids.m_Eulerd)
        return equalAs<Math::eulerd>(a, b);
    if (type == ids.m_SymmetricMatrix33d)
        return equalAs<Math::SymmetricMatrix33d>(a, b);
    if (type == ids.m_FrameInfo)
        return equalAs<FrameInfo>(a, b);
    if (type == ids.m_Color32)
        return equalAs<Color32>(a, b);
    return a == b;
}

class PropertyValueText : public testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }
};

TEST_F(PropertyValueText, WrittenForms)
{
    const struct
    {
        const char* property;
        QVariant value;
        const char* attributes;
    } cases[] = {
        // As many digits as the value needs to read back, six at least.
        { "real", 1.0 / 3.0, "val=\"0.3333333333333333\"" },
        { "real", 0.25, "val=\"0.25\"" },
        { "real", 1234567.0, "val=\"1234567\"" },
        { "real", -0.0, "val=\"-0\"" },
        { "single", 0.1f, "val=\"0.1\"" },
        { "single", 1.0f / 3.0f, "val=\"0.33333334\"" },
        { "flag", true, "val=\"true\"" },
        { "count", -12, "val=\"-12\"" },
        { "text", QStringLiteral("a<b&\"c\""), "val=\"a&lt;b&amp;&quot;c&quot;\"" },
        { "mode", QVariant::fromValue(ValueHolder::Mode::Fast), "val=\"Fast\"" },
        { "mode", 5, "val=\"\"" }, // no key has the value
        { "v3d", QVariant::fromValue(Math::vec3d(1.0 / 3.0, 2.0, -1e7)),
            "x=\"0.3333333333333333\" y=\"2\" z=\"-1e+07\"" },
        { "v3f", QVariant::fromValue(Math::vec3f(1.0f / 3.0f, 100000.0f, -0.0f)),
            "x=\"0.33333334\" y=\"100000\" z=\"-0\"" },
        { "v4f", QVariant::fromValue(Math::vec4f(1.0f, 0.5f, 0.25f, 2.0f)), "x=\"1\" y=\"0.5\" z=\"0.25\" w=\"2\"" },
        { "qd", QVariant::fromValue(Math::quatd(0.5, 0.1, 0.2, 0.3)), "x=\"0.1\" y=\"0.2\" z=\"0.3\" w=\"0.5\"" },
        { "ef", QVariant::fromValue(Math::eulerf(1.0f, 2.0f, 3.0f)), "phi=\"1\" theta=\"2\" psi=\"3\"" },
        { "sym", QVariant::fromValue(Math::SymmetricMatrix33d(1, 2, 3, 4, 5, 6)),
            "xx=\"1\" xy=\"2\" xz=\"3\" yy=\"4\" yz=\"5\" zz=\"6\"" },
        { "frames", QVariant::fromValue(FrameInfo { 3, 9, true }), "first=\"3\" last=\"9\" complete=\"1\"" },
        { "color", QVariant::fromValue(Color32(1, 2, 250, 255)), "r=\"1\" g=\"2\" b=\"250\" a=\"255\"" },
        { "path", QVariant::fromValue(FilePath(QStringLiteral("meshes/a.obj"))), "val=\"meshes/a.obj\"" },
        { "unit", QVariant::fromValue(Units::Registry::Instance().query("ms")), "val=\"ms\"" },
        // No conversion from the value's type: the zero of the property's type.
        { "qd", QVariant::fromValue(Math::vec3f(1.0f, 2.0f, 3.0f)), "x=\"0\" y=\"0\" z=\"0\" w=\"1\"" },
        { "frames", QVariant::fromValue(Math::vec3f(1.0f, 2.0f, 3.0f)), "first=\"-1\" last=\"0\" complete=\"0\"" },
        { "m44", QVariant::fromValue(Math::matrix44d()), "" },
        // Qt's text of a size is empty: its components, which both readers take.
        { "size", QSize(3, 4), "width=\"3\" height=\"4\"" },
    };
    for (const auto& c : cases) {
        const QString attributes = QString::fromLatin1(c.attributes);
        EXPECT_EQ(written(c.property, c.value),
            attributes.isEmpty() ? QStringLiteral("<p/>") : QStringLiteral("<p %1/>").arg(attributes))
            << c.property;
    }
}

TEST_F(PropertyValueText, ReadForms)
{
    const struct
    {
        const char* property;
        const char* element;
        QVariant expected;
    } cases[] = {
        { "flag", "<p val=\"true\"/>", true },
        { "flag", "<p val=\"false\"/>", false },
        { "flag", "<p val=\"True\"/>", true },
        { "flag", "<p val=\"FALSE\"/>", false },
        // Any other text is no truth value, not false.
        { "flag", "<p val=\"1\"/>", QVariant() },
        { "flag", "<p val=\"0\"/>", QVariant() },
        { "flag", "<p val=\"yes\"/>", QVariant() },
        { "flag", "<p val=\"on\"/>", QVariant() },
        { "flag", "<p val=\" true\"/>", QVariant() },
        { "flag", "<p val=\"\"/>", QVariant() },
        // A text that is no number of the type reads as no value, not as 0.
        { "count", "<p val=\"\"/>", QVariant() },
        { "count", "<p val=\"12x\"/>", QVariant() },
        { "count", "<p val=\"99999999999\"/>", QVariant() },
        { "ucount", "<p val=\"4000000000\"/>", 4000000000u },
        { "big", "<p val=\"18446744073709551615\"/>", QVariant::fromValue(Q_UINT64_C(18446744073709551615)) },
        // Older files: ten digits for a double, six for components.
        { "real", "<p val=\"0.3333333333\"/>", 0.3333333333 },
        { "real", "<p val=\"1e400\"/>", QVariant() },
        { "real", "<p val=\"abc\"/>", QVariant() },
        { "single", "<p val=\"1e40\"/>", QVariant() },
        { "text", "<p val=\"a&lt;b|c\"/>", QByteArray("a<b|c") },
        { "mode", "<p val=\"Fast\"/>", 2 },
        { "mode", "<p val=\"\"/>", QVariant() },
        { "mode", "<p val=\"Warp\"/>", QVariant() },
        { "signedBig", "<p val=\"5\"/>", QVariant() },
        { "v3d", "<p x=\"0.333333\" y=\"2\" z=\"-1e+07\"/>", QVariant::fromValue(Math::vec3d(0.333333, 2.0, -1e7)) },
        { "v3f", "<p x=\"1\" y=\"nope\"/>", QVariant::fromValue(Math::vec3f(1.0f, 0.0f, 0.0f)) },
        { "v4d", "<p x=\"1\" y=\"2\" z=\"3\" w=\"1e400\"/>", QVariant::fromValue(Math::vec4d(1.0, 2.0, 3.0, 0.0)) },
        { "qd", "<p x=\"0.1\" y=\"0.2\" z=\"0.3\"/>", QVariant::fromValue(Math::quatd(0.0, 0.1, 0.2, 0.3)) },
        { "qf", "<p x=\"0\" y=\"0\" z=\"0\" w=\"1\"/>", QVariant::fromValue(Math::quatf()) },
        { "ed", "<p phi=\"1\" theta=\"2\" psi=\"3\"/>", QVariant::fromValue(Math::eulerd(1.0, 2.0, 3.0)) },
        { "sym", "<p xx=\"1\" yy=\"4\" zz=\"6\"/>", QVariant::fromValue(Math::SymmetricMatrix33d(1, 0, 0, 4, 0, 6)) },
        { "frames", "<p last=\"7\" complete=\"5\"/>", QVariant::fromValue(FrameInfo { 0, 7, true }) },
        { "color", "<p r=\"1\" g=\"2\" b=\"3\" a=\"4\"/>", QVariant::fromValue(Color32(1, 2, 3, 4)) },
        { "size", "<p width=\"3\" height=\"4\"/>", QSize(3, 4) },
        { "duration", "<p val=\"2s\"/>", QVariant::fromValue(TimeDuration(QStringLiteral("2s"))) },
        { "duration", "<p val=\"1m:30s\"/>", QVariant::fromValue(TimeDuration(90.0)) },
        { "duration", "<p val=\"1.5\"/>", QVariant::fromValue(TimeDuration(1.5)) },
        { "duration", "<p val=\"10 parsecs\"/>", QVariant() },
        { "duration", "<p val=\"\"/>", QVariant() },
        { "duration", "<p val=\"nan s\"/>", QVariant() },
    };
    for (const auto& c : cases) {
        MessageCapture quiet;
        const QVariant value = readBack(c.property, QString::fromLatin1(c.element));
        EXPECT_EQ(value.isValid(), c.expected.isValid()) << c.property << " " << c.element;
        if (c.expected.isValid()) {
            EXPECT_TRUE(sameValue(value, c.expected)) << c.property << " " << c.element;
        }
    }
}

TEST_F(PropertyValueText, TypesWithoutAFormAreReportedAtLevelOne)
{
    MessageCapture capture;
    EXPECT_FALSE(readBack("m44", QStringLiteral("<p/>")).isValid());
    EXPECT_FALSE(readBack("signedBig", QStringLiteral("<p/>")).isValid());
    EXPECT_EQ(capture.texts(QtWarningMsg),
        (std::vector<QString> { QStringLiteral("values:1: QVariant with user type \"%1\" unknown.")
                                    .arg(VariantIds::Instance()->m_Matrix44d),
            QStringLiteral("values:1: QVariant with Qt type \"%1\" cannot be loaded.")
                .arg(int(QMetaType::LongLong)) }));
}

TEST_F(PropertyValueText, UnknownUnitsAndNegativeDurationsReadAsNoValue)
{
    // The scene file's reader names such a value and keeps the setting; a throw refused the whole file.
    MessageCapture quiet;
    EXPECT_FALSE(readBack("unit", QStringLiteral("<p val=\"xyz\"/>")).isValid());
    EXPECT_FALSE(readBack("duration", QStringLiteral("<p val=\"-2s\"/>")).isValid());
}

TEST_F(PropertyValueText, CompositeValuesRoundTrip)
{
    const struct
    {
        const char* property;
        QVariant value;
    } cases[] = {
        { "v3f", QVariant::fromValue(Math::vec3f(1.5f, -2.25f, 1e-3f)) },
        { "v4d", QVariant::fromValue(Math::vec4d(1.0, 2.0, 3.0, 4.0)) },
        { "qf", QVariant::fromValue(Math::quatf(0.5f, 0.5f, -0.5f, 0.5f)) },
        { "ed", QVariant::fromValue(Math::eulerd(0.1, 0.2, 0.3)) },
        { "sym", QVariant::fromValue(Math::SymmetricMatrix33d(1, 2, 3, 4, 5, 6)) },
        { "frames", QVariant::fromValue(FrameInfo { -1, 0, false }) },
        { "color", QVariant::fromValue(Color32(0, 128, 255, 7)) },
        { "text", QVariant(QStringLiteral("\"quoted\" <tag> & \u00e9")) },
    };
    for (const auto& c : cases) {
        const QVariant value = readBack(c.property, written(c.property, c.value));
        if (c.value.userType() == QMetaType::QString)
            EXPECT_EQ(QString::fromUtf8(value.toByteArray()), c.value.toString());
        else
            EXPECT_TRUE(sameValue(value, c.value)) << c.property;
    }
}

/// Bit patterns, so that -0 differs from 0 and a last-digit change shows.
std::uint64_t bitsOf(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

std::uint32_t bitsOf(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

template <class V>
void expectSameComponents(const V& read, const V& written, int count, const QString& what)
{
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(bitsOf(read[i]), bitsOf(written[i])) << what.toStdString() << " component " << i;
}

TEST_F(PropertyValueText, NumbersReadBackBitForBit)
{
    // An oblique pose, as aiming a camera gives it: no angle has a short decimal text.
    const Math::eulerd oblique = Math::RotationUtils::eulerAnglesFromQuaternion(Math::quatd(0.9, 0.3, -0.2, 0.1));
    const struct
    {
        double real;
        float single;
    } cases[] = {
        { 0.1, 0.1f },
        { 1.0 / 3.0, 1.0f / 3.0f },
        { 1e-7, 1e-7f },
        { -0.0, -0.0f },
        { 1e30, 1e30f },
        { 2.0 / 3.0 * 1e-300, 2.0f / 3.0f * 1e-30f },
        { oblique.phi(), static_cast<float>(oblique.phi()) },
        { oblique.theta(), static_cast<float>(oblique.theta()) },
        { oblique.psi(), static_cast<float>(oblique.psi()) },
        // Qt reads a float through a double: six to nine digits of the largest float read as an overflow.
        { std::numeric_limits<double>::max(), std::numeric_limits<float>::max() },
        { std::numeric_limits<double>::denorm_min(), std::numeric_limits<float>::denorm_min() },
        { -std::numeric_limits<double>::infinity(), std::numeric_limits<float>::infinity() },
    };
    for (const auto& c : cases) {
        const QString what = QString::number(c.real, 'g', 17);
        EXPECT_EQ(bitsOf(readBack("real", written("real", c.real)).toDouble()), bitsOf(c.real)) << what.toStdString();
        EXPECT_EQ(bitsOf(readBack("single", written("single", c.single)).toFloat()), bitsOf(c.single))
            << what.toStdString();

        const Math::vec3d v3d(c.real, -c.real, c.real / 7.0);
        expectSameComponents(readBack("v3d", written("v3d", QVariant::fromValue(v3d))).value<Math::vec3d>(), v3d, 3,
            QStringLiteral("vec3d ") + what);
        const Math::vec4f v4f(c.single, -c.single, c.single / 7.0f, 1.0f);
        expectSameComponents(readBack("v4f", written("v4f", QVariant::fromValue(v4f))).value<Math::vec4f>(), v4f, 4,
            QStringLiteral("vec4f ") + what);
        const Math::quatf qf(c.single, 0.5f, -c.single, 3.0f);
        expectSameComponents(readBack("qf", written("qf", QVariant::fromValue(qf))).value<Math::quatf>(), qf, 4,
            QStringLiteral("quatf ") + what);
        const Math::SymmetricMatrix33d sym(c.real, 1.0, -c.real, 2.0, c.real * 3.0, 0.5);
        expectSameComponents(
            readBack("sym", written("sym", QVariant::fromValue(sym))).value<Math::SymmetricMatrix33d>(), sym, 6,
            QStringLiteral("symmetric matrix ") + what);
    }

    expectSameComponents(readBack("ed", written("ed", QVariant::fromValue(oblique))).value<Math::eulerd>(), oblique, 3,
        QStringLiteral("eulerd"));
    const Math::eulerf obliqueSingle
        = Math::RotationUtils::eulerAnglesFromQuaternion(Math::quatf(0.9f, 0.3f, -0.2f, 0.1f));
    expectSameComponents(readBack("ef", written("ef", QVariant::fromValue(obliqueSingle))).value<Math::eulerf>(),
        obliqueSingle, 3, QStringLiteral("eulerf"));
}

TEST_F(PropertyValueText, NumberTextIsStableAndKeepsOlderShortTexts)
{
    // Written, read and written again: the same text, so a saved file saves unchanged.
    for (const double value : { 1.0 / 3.0, 67.99828632555018, -3.180554681463516e-15, 1e-7, 5e-324 }) {
        const QString text = AtomicVariantSerializer::numberText(value);
        EXPECT_EQ(AtomicVariantSerializer::numberText(text.toDouble()), text);
    }
    // A value that six digits hold exactly keeps the text older files have.
    for (const double value : { 0.5, 2.0, -1e7, 100000.0, 0.123457, 1e-5, 3.14159 })
        EXPECT_EQ(AtomicVariantSerializer::numberText(value), QString::number(value, 'g', 6)) << value;
    EXPECT_EQ(AtomicVariantSerializer::numberText(std::nan("")), QStringLiteral("nan"));
    EXPECT_TRUE(std::isnan(readBack("real", written("real", std::nan(""))).toDouble()));
    EXPECT_TRUE(std::isnan(readBack("single", written("single", std::nanf(""))).toFloat()));
}

} // namespace
} // namespace Merix::Core

#include "property_value_text_test.moc"
