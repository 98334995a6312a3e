#include "core/objects/keyframes.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/atomic_variant_serializer.h"
#include "core/objects/composite_property_helper.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/node.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QXmlStreamWriter>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

namespace Merix::Core {

namespace {

/// Start of a range query: keys at exactly `from` count.
constexpr double kRangeStartWidening = KeySequence::kTimeEpsilon;
/// Keys of different transform sequences closer than this are one transform keyframe.
constexpr double kTransformTimeTolerance = static_cast<double>(1e-6f);

constexpr std::array<std::string_view, 3> kTransformNames { "position", "orientation", "scale" };
constexpr std::array<std::string_view, 9> kTransformComponentNames { "positionX", "positionY", "positionZ",
    "orientationPHI", "orientationTHETA", "orientationPSI", "scaleX", "scaleY", "scaleZ" };

bool hasValidKey(const KeySequence& sequence)
{
    return sequence.getNextValidKeyframe(0).first != nullptr;
}

} // namespace

Keyframes::Keyframes()
{
    for (const std::string_view name : kTransformNames)
        m_transformPropertyNames.emplace(name);
}

Keyframes::~Keyframes() = default;

std::shared_ptr<KeySequence> Keyframes::getOrCreateKeySequence(Node* node, const QString& name)
{
    std::shared_ptr<KeySequence>& entry = m_sequences[name.toStdString()];
    if (entry)
        return entry;
    entry = std::make_shared<KeySequence>();
    if (node) {
        // Scalar properties are their own composite (an empty answer means the name is not a component).
        QString composite = CompositePropertyHelper::atomicToCompositeProperty(node, name);
        if (composite.isEmpty())
            composite = name;
        const int index = node->metaObject()->indexOfProperty(composite.toUtf8().constData());
        if (index >= 0 && !KeyframeManager::onlyAllowStepKeysForProperty(node, index))
            entry->setSmoothed(true);
    }
    return entry;
}

std::shared_ptr<KeySequence> Keyframes::getKeySequence(const QString& name) const
{
    const auto it = m_sequences.find(name.toStdString());
    return it == m_sequences.end() ? nullptr : it->second;
}

void Keyframes::updateProperties(Node* node, double time)
{
    // Write functions test the flag to skip derived work while keyed values are applied; it is restored
    // also when a write throws.
    struct UpdateFlag
    {
        Node* node;
        bool previous;
        ~UpdateFlag() { node->setKeyframeUpdateInProgress(previous); }
    } flag { node, node->isKeyframeUpdateInProgress() };
    node->setKeyframeUpdateInProgress(true);

    const QMetaObject* meta = node->metaObject();
    for (const auto& [name, sequence] : m_sequences) {
        if (!sequence || !hasValidKey(*sequence) || m_updateExclusions.contains(name))
            continue;
        sequence->applyAutoSmooth();
        const QString atomicName = QString::fromStdString(name);
        QString composite = CompositePropertyHelper::atomicToCompositeProperty(node, atomicName);
        if (composite.isEmpty())
            composite = atomicName;
        const PropertyMetaInfo* info = node->propertyMetaInfo(composite);
        if (!info || !info->m_KeyframeInfo.mappedAgainstTime())
            continue;
        // Only declared properties: QObject::setProperty would add a dynamic property for any other name.
        const int index = meta->indexOfProperty(name.c_str());
        if (index >= 0)
            meta->property(index).write(node, sequence->interpolateValue(time));
    }
}

bool Keyframes::isTransformProperty(const QString& name) const
{
    return m_transformPropertyNames.contains(name.toStdString());
}

bool Keyframes::hasTransformKeyframe(double time, double tolerance) const
{
    for (const auto& [name, sequence] : m_sequences) {
        if (!sequence)
            continue;
        const bool transform = std::any_of(kTransformNames.begin(), kTransformNames.end(),
            [&name = name](std::string_view prefix) { return name.starts_with(prefix); });
        if (transform && sequence->hasKey(time, tolerance))
            return true;
    }
    return false;
}

std::vector<double> Keyframes::getTransformKeyframes() const
{
    std::vector<double> times;
    for (const std::string_view name : kTransformComponentNames) {
        const auto it = m_sequences.find(std::string(name));
        if (it == m_sequences.end() || !it->second)
            continue;
        const KeySequence& sequence = *it->second;
        if (sequence.isLocked() || sequence.isIntegrated())
            continue;
        for (const auto& key : sequence.keys())
            times.push_back(key->time());
    }
    eliminateDuplicateTimestamps(times, kTransformTimeTolerance);
    return times;
}

void Keyframes::eliminateDuplicateTimestamps(std::vector<double>& times, double tolerance)
{
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    std::size_t kept = 1;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (!(times[i] - times[kept - 1] < tolerance))
            times[kept++] = times[i];
    times.resize(kept);
}

std::vector<std::pair<std::string, std::shared_ptr<Keyframe>>> Keyframes::getKeyframesForAllProperties(
    double time, double tolerance)
{
    std::vector<std::pair<std::string, std::shared_ptr<Keyframe>>> result;
    for (const auto& [name, sequence] : m_sequences) {
        if (!sequence)
            continue;
        std::shared_ptr<Keyframe> nearest = sequence->findNearestKey(time);
        if (nearest && std::abs(nearest->time() - time) < tolerance)
            result.emplace_back(name, std::move(nearest));
    }
    return result;
}

bool Keyframes::validateValueInRange(const QString& name, double from, double to, const QVariant& value,
    const std::function<bool(const QVariant&, const QVariant&)>& predicate) const
{
    const std::shared_ptr<KeySequence> sequence = getKeySequence(name);
    if (!sequence || !hasValidKey(*sequence))
        return false;
    const auto& keys = sequence->keys();
    for (std::size_t i = sequence->findFirstKeyGreater(from - kRangeStartWidening); i < keys.size(); ++i) {
        const Keyframe& key = *keys[i];
        if (key.time() > to)
            return false;
        if (!key.isLoop() && predicate(key.value(), value))
            return true;
    }
    return false;
}

bool Keyframes::hasKeyWithValueInRange(const QString& name, double from, double to, const QVariant& value)
{
    return validateValueInRange(
        name, from, to, value, [](const QVariant& keyValue, const QVariant& wanted) { return keyValue == wanted; });
}

bool Keyframes::hasOtherKeyThanValueInRange(const QString& name, double from, double to, const QVariant& value)
{
    return validateValueInRange(
        name, from, to, value, [](const QVariant& keyValue, const QVariant& wanted) { return keyValue != wanted; });
}

void Keyframes::writeToStream(
    QXmlStreamWriter* writer, const Node* node, const SequenceFilter& sequenceFilter, const KeyFilter& keyFilter) const
{
    const QMetaObject* meta = node->metaObject();
    // In name order: the hash order depends on the insertion history, and a file saved again after opening
    // must come out the same.
    std::vector<std::pair<std::string, const KeySequence*>> ordered;
    ordered.reserve(m_sequences.size());
    for (const auto& [name, sequence] : m_sequences)
        ordered.emplace_back(name, sequence.get());
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [name, sequence] : ordered) {
        if (!sequence || sequence->isIntegrated() || !sequenceFilter(name) || !hasValidKey(*sequence))
            continue;
        const QString qName = QString::fromStdString(name);
        writer->writeStartElement(QStringLiteral("sequence"));
        writer->writeAttribute(QStringLiteral("name"), qName);
        if (sequence->isLocked())
            writer->writeAttribute(QStringLiteral("locked"), QStringLiteral("true"));
        if (sequence->isSmoothed())
            writer->writeAttribute(QStringLiteral("smoothed"), QStringLiteral("true"));
        writer->writeAttribute(QStringLiteral("enc"), QStringLiteral("true"));

        const int index = meta->indexOfProperty(name.c_str());
        const QMetaProperty property = index >= 0 ? meta->property(index) : QMetaProperty();
        const bool autoFormatting = writer->autoFormatting();
        writer->setAutoFormatting(false);
        for (const std::shared_ptr<Keyframe>& key : sequence->keys()) {
            if (!keyFilter(name, key))
                continue;
            std::optional<QString> value;
            if (key->isLoop())
                // The reader takes the count as a decimal integer, also for enumeration properties.
                value = QString::number(key->value().toInt());
            else
                value = AtomicVariantSerializer::serialize(key->value(), property);
            if (!value) {
                qWarning().noquote() << QStringLiteral("Keyframe of %1 at %2 for object %3 has a value that cannot "
                                                       "be saved; the keyframe is skipped.")
                                            .arg(qName, AtomicVariantSerializer::numberText(key->time()),
                                                node->objectName());
                continue;
            }
            const QString curve = key->curve() ? key->curve()->shortName() : QString();
            writer->writeEmptyElement(key->isLoop() ? QStringLiteral("l") : QStringLiteral("k"));
            writer->writeAttribute(QStringLiteral("s"),
                curve + QLatin1Char('|') + AtomicVariantSerializer::numberText(key->time()) + QLatin1Char('|')
                    + *value);
        }
        writer->setAutoFormatting(autoFormatting);
        writer->writeEndElement();
    }
}

bool Keyframes::acceptAllKeys(const std::string& /*sequenceName*/, std::shared_ptr<Keyframe> /*key*/)
{
    return true;
}

} // namespace Merix::Core
