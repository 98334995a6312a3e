#include "core/keyframes/key_sequence.h"
#include "core/objects/composite_property_helper.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/node.h"
#include "core/objects/units_manager.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/tables/csv_interface.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>

#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

// Keys closer than this to an imported time are overwritten; single precision as the importers compute times.
const double kKeyTolerance = static_cast<double>(1e-6f);

} // namespace

void KeyframeManager::importKeyframesFromCSV(
    Node* node, const QString& filePath, Keyframes* keyframes, float timeOffset, float timeScale)
{
    if (!node)
        throwCritical<std::invalid_argument>("Keyframe import from CSV: no object given.");
    if (!keyframes)
        throwCritical<std::invalid_argument>("Keyframe import from CSV: no keyframes component given.");
    // Values are read in the scene's units; without a scene nothing may change.
    node->currentSceneState();
    const UnitsManager& units = *node->sceneContext()->unitsManager();

    FloatRecorder recorder;
    CsvInterface::readCSV(
        &recorder, filePath.toUtf8().toStdString(), ';', std::numeric_limits<std::size_t>::max(), nullptr);
    const std::vector<float>& times = recorder.timestamps();
    const TemporalDataSequence<float>::LinearInterpolator interpolate;

    for (const auto& [name, column] : recorder.sequences()) {
        const QString columnName = QString::fromStdString(name);
        const auto [index, propertyName] = CompositePropertyHelper::convertDisplayNameToPropertyName(node, columnName);
        if (index < 0) {
            qWarning() << "Property " << columnName << " does not exist and will be ignored.";
            continue;
        }
        const PropertyMetaInfo* info = node->propertyMetaInfo(index);
        if (!info || !info->keyable()) {
            qWarning() << "Property " << columnName << " is not keyframable and will be ignored.";
            continue;
        }
        const std::shared_ptr<KeySequence> sequence = keyframes->getOrCreateKeySequence(node, propertyName);
        sequence->setLocked(true);
        if (onlyAllowStepKeysForProperty(node, index))
            ensureSequenceHasStepDefaultCurveType(sequence.get());

        const QMetaProperty property = node->metaObject()->property(index);
        const TemporalDataSequence<float>& data = *column.m_data;
        for (const float time : times) {
            const double number = !data.hasValues() ? 0.0 : static_cast<double>(interpolate(data, time));
            QVariant value(number);
            if (property.isEnumType()) {
                QVariant converted = value;
                if (converted.convert(property.userType()))
                    value = converted;
            } else if (info->m_QuantityInfo.isInitialized()) {
                value = units.convertFromDefault(info->m_QuantityInfo.unit(), number).value();
            }
            const float keyTime = time * timeScale + timeOffset;
            sequence->createOrOverwriteKeyframe(static_cast<double>(keyTime), value, kKeyTolerance);
        }
    }
}

} // namespace Merix::Core
