#include "core/persistence/keyframe_sequence_reader.h"

#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/keyframes.h"
#include "core/objects/node.h"
#include "core/objects/xml_reader_helper.h"
#include "core/persistence/legacy_property_converter.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QStringList>

#include <cmath>
#include <memory>
#include <optional>

namespace Merix::Core {

namespace {

QString attribute(const XMLReaderHelper* reader, const char* name)
{
    return reader->reader().attributes().value(QLatin1String(name)).toString();
}

/// The time of a key: 0 for a text that is no number (an overflow included); none, after a warning, for
/// "nan" and "inf", which would break the time order of the sequence.
std::optional<double> keyTime(XMLReaderHelper* reader, const QString& text, const QMetaProperty& property)
{
    bool ok = false;
    const double time = text.toDouble(&ok);
    if (!ok)
        return 0.0;
    if (!std::isfinite(time)) {
        reader->writeWarning(QStringLiteral("Keyframe of property %1 has the time \"%2\", which is not a finite "
                                            "number; the key is skipped.")
                                 .arg(QString::fromLatin1(property.name()), text),
            1);
        return std::nullopt;
    }
    return time;
}

} // namespace

void readKeyframeSequence(
    XMLReaderHelper* reader, Node* node, const LegacyPropertyConverter* converter, Keyframes* keyframes)
{
    if (reader->reader().name() != QLatin1String("sequence"))
        return;
    const QString storedName = attribute(reader, "name");
    const bool locked = attribute(reader, "locked") == QLatin1String("true");
    const bool encoded = attribute(reader, "enc") == QLatin1String("true");
    const bool smoothed = attribute(reader, "smoothed") == QLatin1String("true");

    const QString name = converter ? converter->mapOldPropertyNameToNew(storedName, node) : storedName;
    const QMetaObject* meta = node->metaObject();
    const int index = meta->indexOfProperty(name.toUtf8().constData());
    if (index < 0) {
        reader->writeWarning(QStringLiteral("Keyframe-Property ") + name + QStringLiteral(" for object ")
                + node->objectName() + QStringLiteral(" does not exist."),
            1);
        if (name == QLatin1String("lookAtX") || name == QLatin1String("lookAtY") || name == QLatin1String("lookAtZ"))
            reader->writeWarning(QStringLiteral("Note: The lookAt property is deprecated since Calvento 1.3. Have a "
                                                "look at the new Lookat connection."),
                2);
        return;
    }
    const QMetaProperty property = meta->property(index);
    const std::shared_ptr<KeySequence> sequence = keyframes->getOrCreateKeySequence(node, name);
    const KeyValueConverter valueConverter = [converter, node, storedName, name](QVariant value) {
        if (converter)
            converter->mapOldPropertyValueToNew(node, storedName, name, value);
        return value;
    };
    reader->parseCurrentLevel([&]() {
        if (encoded)
            readEncodedKey(reader, valueConverter, sequence.get(), property);
        else
            readKey(reader, valueConverter, sequence.get(), property);
    });

    sequence->setSmoothed(smoothed);
    if (smoothed)
        sequence->applyAutoSmooth();
    if (locked)
        sequence->setLocked(true);
}

void readKey(XMLReaderHelper* reader, const KeyValueConverter& valueConverter, KeySequence* sequence,
    const QMetaProperty& property)
{
    if (reader->reader().name() != QLatin1String("key"))
        return;
    const Constants::CurveType curveType = CurveCreator::stringToType(attribute(reader, "curve"));
    const std::optional<double> time = keyTime(reader, attribute(reader, "time"), property);
    if (!time)
        return;
    const QVariant value = reader->getQVariantFromXML(property);
    if (!value.isValid())
        return;
    sequence->createKeyframe(*time, valueConverter(value), CurveCreator::createCurve(curveType));
}

void readEncodedKey(XMLReaderHelper* reader, const KeyValueConverter& valueConverter, KeySequence* sequence,
    const QMetaProperty& property)
{
    const auto element = reader->reader().name();
    const bool normal = element == QLatin1String("k");
    if (!normal && element != QLatin1String("l"))
        return;
    // The value text is written unescaped and may itself hold "|": only the first two separate fields.
    const QString text = attribute(reader, "s");
    const int first = text.indexOf(QLatin1Char('|'));
    const int second = first < 0 ? -1 : text.indexOf(QLatin1Char('|'), first + 1);
    if (second < 0) {
        reader->writeWarning(QStringLiteral("Keyframe \"%1\" of property %2 has fewer than three fields; it is "
                                            "skipped.")
                                 .arg(text, QString::fromLatin1(property.name())),
            1);
        return;
    }
    const QString fields[3] = { text.left(first), text.mid(first + 1, second - first - 1), text.mid(second + 1) };
    const std::optional<double> time = keyTime(reader, fields[1], property);
    if (!time)
        return;
    if (!normal) {
        sequence->createLoopKeyframe(*time, fields[2].toInt());
        return;
    }
    const Constants::CurveType curveType = CurveCreator::shortStringToType(fields[0]);
    const QVariant value = AtomicVariantSerializer::deserialize(fields[2], property);
    if (!value.isValid()) {
        reader->writeWarning(
            QStringLiteral("Keyframe with Qt type \"%1\" cannot be loaded.").arg(property.userType()), 1);
        return;
    }
    sequence->createKeyframe(*time, valueConverter(value), CurveCreator::createCurve(curveType));
}

void Keyframes::readFromStream(XMLReaderHelper* reader, Node* node, const LegacyPropertyConverter* converter)
{
    reader->parseCurrentLevel([&]() { readKeyframeSequence(reader, node, converter, this); });
}

} // namespace Merix::Core
