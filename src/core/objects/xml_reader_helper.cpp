#include "core/objects/xml_reader_helper.h"

#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/frame_info.h"
#include "core/objects/variant_ids.h"
#include "core/utility/color32.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QSize>

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace Merix::Core {

XMLReaderHelper::XMLReaderHelper(bool verbose)
{
    setWarningLevel(verbose);
}

XMLReaderHelper::~XMLReaderHelper() = default;

void XMLReaderHelper::setWarningLevel(bool verbose)
{
    m_warningLevel = verbose ? 0 : 2;
}

void XMLReaderHelper::reset()
{
    m_reader.clear();
    m_fileName.clear();
    m_criticalErrorOccurred = false;
    m_stopParsing = false;
    m_streamErrorReported = false;
}

void XMLReaderHelper::startReading(QIODevice* device, const QString& name)
{
    reset();
    m_reader.setDevice(device);
    m_fileName = name;
}

QString XMLReaderHelper::readNextStart()
{
    QString result;
    while (!m_reader.atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        result = m_reader.name().toString();
        if (token == QXmlStreamReader::StartElement) {
            m_elementStack.push_back(result);
            break;
        }
        if (token == QXmlStreamReader::EndElement) {
            if (!m_elementStack.empty() && m_elementStack.back() == result) {
                m_elementStack.pop_back();
                continue;
            }
            writeCriticalError(QStringLiteral("Tried to close non-open element \"%1\" instead of \"%2\"")
                                   .arg(result, m_elementStack.empty() ? QString() : m_elementStack.back()));
            break;
        }
        if (token == QXmlStreamReader::Invalid)
            break;
    }
    reportStreamError();
    return result;
}

void XMLReaderHelper::parseCurrentLevel(const std::function<void()>& callback)
{
    const std::size_t depth = m_elementStack.size();
    while (!m_reader.atEnd() && !m_stopParsing) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            m_elementStack.push_back(m_reader.name().toString());
            if (m_elementStack.size() == depth + 1)
                callback();
        } else if (token == QXmlStreamReader::EndElement) {
            const QString name = m_reader.name().toString();
            if (!m_elementStack.empty() && m_elementStack.back() == name) {
                m_elementStack.pop_back();
                if (m_elementStack.size() < depth)
                    break;
            } else {
                writeCriticalError(QStringLiteral("Tried to close non-open element \"%1\" instead of \"%2\"")
                                       .arg(name, m_elementStack.empty() ? QString() : m_elementStack.back()));
            }
        } else if (token == QXmlStreamReader::Invalid) {
            break;
        }
    }
    reportStreamError();
}

void XMLReaderHelper::skipCurrentLevel()
{
    m_reader.skipCurrentElement();
    if (!m_elementStack.empty())
        m_elementStack.pop_back();
}

QString XMLReaderHelper::readElementText()
{
    const QString text = m_reader.readElementText(QXmlStreamReader::SkipChildElements);
    if (m_reader.isEndElement() && !m_elementStack.empty())
        m_elementStack.pop_back();
    return text;
}

void XMLReaderHelper::writeWarning(const QString& text, int level)
{
    if (level >= m_warningLevel)
        qWarning().noquote() << message(text);
}

void XMLReaderHelper::writeCriticalError(const QString& text)
{
    qCritical().noquote() << message(text);
    m_criticalErrorOccurred = true;
}

QVariant XMLReaderHelper::getQVariantFromXML(
    const QMetaProperty& property, const TextConverter& converter, QStringList* unreadable)
{
    const QXmlStreamAttributes attributes = m_reader.attributes();
    if (attributes.hasAttribute(QStringLiteral("val")))
        return AtomicVariantSerializer::deserialize(
            converter(attributes.value(QStringLiteral("val")).toString()), property);
    QVariant value;
    getQVariantWithCompositeTypeFromXML(value, property, unreadable);
    return value;
}

namespace {

/// Reads the component attributes of the composite forms; a missing attribute or a text that is no number
/// (an overflow included) gives 0 and is listed in `unreadable` when the caller asks for the list.
class Components
{
public:
    Components(const QXmlStreamAttributes& attributes, QStringList* unreadable)
        : m_attributes(attributes)
        , m_unreadable(unreadable)
    { }

    template <class T>
    T number(const char* name) const
    {
        const QByteArray text = m_attributes.value(QLatin1String(name)).toUtf8();
        bool ok = false;
        T value {};
        if constexpr (std::is_same_v<T, float>)
            value = text.toFloat(&ok);
        else if constexpr (std::is_same_v<T, double>)
            value = text.toDouble(&ok);
        else
            value = text.toInt(&ok, 10);
        if (ok)
            return value;
        if (m_unreadable)
            m_unreadable->append(QLatin1String(name));
        return T(0);
    }

    template <class V>
    V vector(std::initializer_list<const char*> names) const
    {
        V value;
        int i = 0;
        for (const char* name : names)
            value[i++] = number<typename V::value_type>(name);
        return value;
    }

    template <class Q>
    Q quaternion() const
    {
        using T = typename Q::value_type;
        return Q(number<T>("w"), number<T>("x"), number<T>("y"), number<T>("z"));
    }

private:
    const QXmlStreamAttributes& m_attributes;
    QStringList* m_unreadable;
};

} // namespace

void XMLReaderHelper::getQVariantWithCompositeTypeFromXML(
    QVariant& value, const QMetaProperty& property, QStringList* unreadable)
{
    const int userType = property.userType();
    if (const std::optional<QVariant> read
        = compositeValue(m_reader.attributes(), property.type(), userType, unreadable)) {
        value = *read;
        return;
    }
    if (property.type() != QVariant::UserType) {
        writeWarning(QStringLiteral("QVariant with Qt type \"%1\" cannot be loaded.").arg(userType), 1);
        return;
    }
    writeWarning(QStringLiteral("QVariant with user type \"%1\" unknown.").arg(userType), 1);
    value = QVariant();
}

std::optional<QVariant> XMLReaderHelper::compositeValue(
    const QXmlStreamAttributes& attributes, int type, int userType, QStringList* unreadable)
{
    const Components read(attributes, unreadable);
    if (type == QVariant::Size)
        return QVariant(QSize(read.number<int>("width"), read.number<int>("height")));
    if (type != QVariant::UserType)
        return std::nullopt;
    const VariantIds& ids = *VariantIds::Instance();
    // Ids stay 0 until the value types are registered; 0 is never a match.
    const auto is = [userType](std::int32_t id) { return id != 0 && userType == id; };
    if (is(ids.m_Vec3f))
        return QVariant::fromValue(read.vector<Math::vec3f>({ "x", "y", "z" }));
    if (is(ids.m_Vec3d))
        return QVariant::fromValue(read.vector<Math::vec3d>({ "x", "y", "z" }));
    if (is(ids.m_Vec4f))
        return QVariant::fromValue(read.vector<Math::vec4f>({ "x", "y", "z", "w" }));
    if (is(ids.m_Vec4d))
        return QVariant::fromValue(read.vector<Math::vec4d>({ "x", "y", "z", "w" }));
    if (is(ids.m_Quatf))
        return QVariant::fromValue(read.quaternion<Math::quatf>());
    if (is(ids.m_Quatd))
        return QVariant::fromValue(read.quaternion<Math::quatd>());
    if (is(ids.m_Eulerf))
        return QVariant::fromValue(read.vector<Math::eulerf>({ "phi", "theta", "psi" }));
    if (is(ids.m_Eulerd))
        return QVariant::fromValue(read.vector<Math::eulerd>({ "phi", "theta", "psi" }));
    if (is(ids.m_SymmetricMatrix33d)) {
        Math::SymmetricMatrix33d matrix;
        int i = 0;
        for (const char* name : { "xx", "xy", "xz", "yy", "yz", "zz" })
            matrix[i++] = read.number<double>(name);
        return QVariant::fromValue(matrix);
    }
    if (is(ids.m_FrameInfo)) {
        FrameInfo info;
        info.first = read.number<int>("first");
        info.last = read.number<int>("last");
        info.complete = read.number<int>("complete") != 0;
        return QVariant::fromValue(info);
    }
    if (is(ids.m_Color32)) {
        // Channels outside 0 to 255 wrap modulo 256.
        return QVariant::fromValue(
            Color32(static_cast<std::uint8_t>(read.number<int>("r")), static_cast<std::uint8_t>(read.number<int>("g")),
                static_cast<std::uint8_t>(read.number<int>("b")), static_cast<std::uint8_t>(read.number<int>("a"))));
    }
    return std::nullopt;
}

QString XMLReaderHelper::message(const QString& text) const
{
    return m_fileName + QLatin1Char(':') + QString::number(m_reader.lineNumber()) + QStringLiteral(": ") + text;
}

void XMLReaderHelper::reportStreamError()
{
    // Every enclosing level returns through here: the cause is said once.
    if (m_reader.hasError() && !m_streamErrorReported) {
        m_streamErrorReported = true;
        writeCriticalError(m_reader.errorString());
    }
}

} // namespace Merix::Core
