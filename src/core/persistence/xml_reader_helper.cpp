#include "core/persistence/xml_reader_helper.h"

#include "core/persistence/atomic_variant_serializer.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>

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

QVariant XMLReaderHelper::getQVariantFromXML(const QMetaProperty& property, const TextConverter& converter)
{
    const QXmlStreamAttributes attributes = m_reader.attributes();
    if (attributes.hasAttribute(QStringLiteral("val")))
        return AtomicVariantSerializer::deserialize(
            converter(attributes.value(QStringLiteral("val")).toString()), property);
    QVariant value;
    getQVariantWithCompositeTypeFromXML(value, property);
    return value;
}

void XMLReaderHelper::getQVariantWithCompositeTypeFromXML(QVariant& value, const QMetaProperty& property)
{
    // The component forms of the composite types come with the scene file reader; until then such a value
    // is reported as unknown and stays invalid.
    if (property.type() != QVariant::UserType) {
        writeWarning(QStringLiteral("QVariant with Qt type \"%1\" cannot be loaded.").arg(property.userType()), 1);
        return;
    }
    writeWarning(QStringLiteral("QVariant with user type \"%1\" unknown.").arg(property.userType()), 1);
    value = QVariant();
}

QString XMLReaderHelper::message(const QString& text) const
{
    return m_fileName + QLatin1Char(':') + QString::number(m_reader.lineNumber()) + QStringLiteral(": ") + text;
}

void XMLReaderHelper::reportStreamError()
{
    if (m_reader.hasError())
        writeCriticalError(m_reader.errorString());
}

} // namespace Merix::Core
