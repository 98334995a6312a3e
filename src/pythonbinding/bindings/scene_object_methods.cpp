// The methods the module adds to the scene object classes: statistics ("JXObject"), connections,
// keyframes, presets and time conversion ("JXNode"), finding, creating and deleting objects ("Scene"),
// groups ("Group") and placements ("Spatial"). All in one source: pybind11 costs seconds per file.

#include "bindings.h"
#include "buffer_views.h"
#include "merixpy_state.h"
#include "object_handles.h"
#include "progress_worker.h"
#include "python_scene_manager.h"

#include "core/buffers/buffer_set_export.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/io/assimp_import.h"
#include "core/keyframes/curve.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/composite_property_helper.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/node.h"
#include "core/objects/object_group.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/spatial.h"
#include "core/objects/statistic_resource.h"
#include "core/objects/units_manager.h"
#include "core/parallel/executable_settings.h"
#include "core/persistence/archived_node_serializer.h"
#include "core/persistence/legacy_property_converter.h"
#include "core/persistence/loading_plugin.h"
#include "core/scene/manager_root.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/float_recorder_exporter.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/string_utils.h"

#include <pybind11/stl.h>

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtCore/QStringList>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

constexpr const char* kUnsupportedVariant = "Unsupported QVariant type!";
constexpr const char* kCastFailed = "Unable to cast Python instance to C++ type (compile in debug mode for details)";

/// The node's scene; a node outside a scene raises the core's "Trying to access undefined scene pointer
/// from node. Is nullptr!" (through its scene-state lookup).
Scene& sceneOf(const Node& node)
{
    node.currentSceneState();
    return *node.scene();
}

Node& asNode(Object& object)
{
    auto* node = dynamic_cast<Node*>(&object);
    if (!node)
        throw std::runtime_error("The object " + toUtf8(object.objectName()) + " is no scene node.");
    return *node;
}

// Statistics.

const FloatRecorder& recorderOf(const Object& object)
{
    return *object.statisticsRecorder();
}

/// A time a statistic is read at: NaN names no time and raises ValueError.
void requireStatisticTime(const std::string& name, float time, const char* call)
{
    if (std::isnan(time))
        throw py::value_error(std::string(call) + ": the time nan names no time of the statistic \"" + name
            + "\"; give a time in seconds.");
}

/// Whether `time` lies before the statistic's first value, in the run (from 0 s on), and nearer to the row before it
/// than to that value: the statistic has no value there (a figure only a step gives, at a run's start). The row
/// before is the history's last row before the first value at or before `time`, else the run's start, 0 s.
bool beforeFirstValue(const TemporalDataSequence<float>& data, float time)
{
    if (!data.hasValues())
        return false;
    const float first = data.timeOf(0);
    if (!(time < first))
        return false;
    const std::vector<float>& stamps = data.timestamps();
    const auto rowsBefore = stamps.begin() + static_cast<std::ptrdiff_t>(data.startIndex());
    const auto next = std::upper_bound(stamps.begin(), rowsBefore, time);
    float before = 0.0f;
    if (next != stamps.begin())
        before = *(next - 1);
    else if (time < 0.0f)
        return false;
    return (time - before) / (first - before) < 0.5f;
}

/// The value the history gives, or NaN where it holds none (a missing value's marker; with `nearest`, the value of
/// the nearest row, which a row before the statistic's first value is).
float statisticValue(const FloatRecorder& recorder, const std::string& name, float time,
    const std::function<float(const TemporalDataSequence<float>&, float)>& rule, bool nearest)
{
    const float value = recorder.tryInterpolateNumber(name, time, rule);
    const TemporalDataSequence<float>& data = *recorder.trySequence(name).m_data;
    if (!data.isDefined(value) || (nearest && beforeFirstValue(data, time)))
        return std::numeric_limits<float>::quiet_NaN();
    return value;
}

/// Whether fewer than two of the statistic's values lie strictly within the window: the average then takes the
/// nearest row's value.
bool windowTakesNearest(const TemporalDataSequence<float>& data, float time, float width)
{
    std::size_t inside = 0;
    for (std::size_t k = 0; k < data.values().size() && inside < 2; ++k)
        inside += data.timeOf(k) > time - width && data.timeOf(k) < time + width ? 1 : 0;
    return inside < 2;
}

float getStatistic(ObjectArg<Object> self, const std::string& name, float time)
{
    requireStatisticTime(name, time, "get_statistic");
    return statisticValue(
        recorderOf(self.required()), name, time, TemporalDataSequence<float>::LinearInterpolator(), true);
}

float getStatisticAverage(ObjectArg<Object> self, const std::string& name, float time, float width)
{
    requireStatisticTime(name, time, "get_statistic_avg");
    if (!(width >= 0.0f))
        throw py::value_error("get_statistic_avg: the width " + std::to_string(width) + " of the statistic \"" + name
            + "\" is no time; give a width of 0 s or more.");
    const FloatRecorder& recorder = recorderOf(self.required());
    const bool nearest = windowTakesNearest(*recorder.trySequence(name).m_data, time, width);
    return statisticValue(recorder, name, time, TemporalDataSequence<float>::AverageInterpolator { width }, nearest);
}

std::string getStatisticUnit(ObjectArg<Object> self, const std::string& name)
{
    return recorderOf(self.required()).trySequence(name).m_metaInfo->unit().abbreviation();
}

std::string getStatisticBaseUnit(ObjectArg<Object> self, const std::string& name)
{
    return recorderOf(self.required()).trySequence(name).m_metaInfo->unit().category().baseUnit().abbreviation();
}

std::string getStatisticDisplayUnit(ObjectArg<Object> self, const std::string& name)
{
    Node& node = asNode(self.required());
    const FloatRecorder::Sequence& sequence = recorderOf(node).trySequence(name);
    return sequence.m_metaInfo->displayUnit(*sceneOf(node).unitsManager()).abbreviation();
}

void setStatisticDisplayUnit(ObjectArg<Object> self, const std::string& name, const std::string& unitName)
{
    Node& node = asNode(self.required());
    // The unit first: an unknown unit is reported even for an unknown statistic.
    const Units::Unit unit = Units::Registry::Instance().query(unitName);
    const FloatRecorder::Sequence& sequence = recorderOf(node).trySequence(name);
    // A unit of another category would be taken here and make every later table in display units fail.
    const Units::Unit& recorded = sequence.m_metaInfo->unit();
    if (unit.category().name() != recorded.category().name()) {
        std::string units;
        for (const Units::Unit& alternative : Units::Registry::Instance().compatibleUnits(recorded))
            units += (units.empty() ? "" : ", ") + alternative.abbreviation();
        throw std::invalid_argument("The unit \"" + unitName + "\" is no unit of " + recorded.category().name()
            + ", in which the statistic \"" + name + "\" is recorded; its units are: " + units + ".");
    }
    sequence.m_metaInfo->setUserUnit(unit, *sceneOf(node).unitsManager());
}

std::unique_ptr<OwningBufferSetWrapper> statisticBuffers(
    ObjectArg<Node> self, bool sampled, bool displayUnits, bool baseUnits)
{
    Node& node = self.required();
    const std::optional<float> step
        = sampled ? std::optional<float>(static_cast<float>(node.csvExportTimestep())) : std::nullopt;
    FloatRecorderExporter exporter(recorderOf(node), FloatRecorderExporter::selectVisible(), step, false);
    exporter.setExportUndefinedAsNaN();
    if (displayUnits)
        exporter.setUseDisplayUnits(sceneOf(node).unitsManager());
    exporter.setUseBaseUnits(baseUnits);
    return std::make_unique<OwningBufferSetWrapper>(
        BufferSetExporter::writeToBufferSet(exporter), moduleShared().advancedSwitch);
}

// Connections.

std::vector<ObjectArg<Node>> peersOf(const ConnectionSlotInterface& slot)
{
    std::vector<ObjectArg<Node>> peers;
    for (std::size_t i = 0; i < slot.size(); ++i)
        peers.push_back({ slot.getConnection(i)->getNode() });
    return peers;
}

std::vector<ObjectArg<Node>> getConnectedObjects(ObjectArg<Node> self, const std::string& label, bool output)
{
    const ConnectionSlotInterface* slot = self.required().getSlotMap()->findSlotByLabel(fromUtf8(label), output);
    if (!slot || !slot->isUserAccessible())
        throw std::invalid_argument("Slot " + label + " does not exist!");
    return peersOf(*slot);
}

std::vector<std::tuple<std::string, std::vector<ObjectArg<Node>>>> getConnectionSlots(ObjectArg<Node> self, bool output)
{
    const Node::SlotMap& map = *self.required().getSlotMap();
    std::vector<std::tuple<std::string, std::vector<ObjectArg<Node>>>> result;
    for (const ConnectionSlotInterface* slot : output ? map.outputs() : map.inputs()) {
        if (slot->isUserAccessible())
            result.emplace_back(toUtf8(slot->getLabel()), peersOf(*slot));
    }
    return result;
}

// Keyframe values between Python and the core.

std::optional<QMetaProperty> propertyOf(const Node& node, const std::string& name)
{
    const QMetaObject* meta = node.metaObject();
    const int index = meta->indexOfProperty(name.c_str());
    if (index < 0)
        return std::nullopt;
    return meta->property(index);
}

py::object propertyValueToPython(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        return py::int_(value.toInt());
    case QMetaType::Bool:
        return py::bool_(value.toBool());
    case QMetaType::Double:
    case QMetaType::Float:
        return py::float_(value.toDouble());
    case QMetaType::QString:
        return py::str(toUtf8(value.toString()));
    default:
        throw std::invalid_argument(kUnsupportedVariant);
    }
}

QVariant pythonToVariant(py::handle value)
{
    PyObject* object = value.ptr();
    if (PyBool_Check(object))
        return QVariant(object == Py_True);
    if (PyLong_Check(object)) {
        py::detail::make_caster<int> number;
        if (!number.load(value, false))
            throw std::runtime_error(kCastFailed);
        return QVariant(static_cast<int>(number));
    }
    if (PyFloat_Check(object))
        return QVariant(PyFloat_AsDouble(object));
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        py::detail::make_caster<std::string> text;
        if (!text.load(value, false))
            throw std::runtime_error(kCastFailed);
        return QVariant(fromUtf8(static_cast<std::string&>(text)));
    }
    throw std::invalid_argument(kUnsupportedVariant);
}

QVariant enumValueToKey(const QVariant& value, const QMetaProperty& property)
{
    if (!property.isEnumType() || value.userType() == QMetaType::QString)
        return value;
    return QVariant(QString::fromLatin1(property.enumerator().valueToKey(value.toInt())));
}

QVariant enumKeyToValue(const QVariant& value, const QMetaProperty& property)
{
    if (!property.isEnumType() || value.userType() != QMetaType::QString)
        return value;
    const QString key = value.toString();
    bool known = false;
    const int number = property.enumerator().keyToValue(key.toLocal8Bit().constData(), &known);
    if (!known)
        throw std::invalid_argument("Unsupported enum value " + toUtf8(key) + "!");
    return QVariant(number);
}

/// The key value of a Python value for the property `name`: enumeration keys become their numbers, then the
/// value takes the property's type (integers for enumerations), or Float for a name that is no property. A
/// value that does not convert raises ValueError rather than becoming the type's null value.
QVariant keyValue(py::handle given, const std::optional<QMetaProperty>& property, const std::string& name)
{
    QVariant value = pythonToVariant(given);
    int type = QMetaType::Float;
    if (property) {
        value = enumKeyToValue(value, *property);
        type = property->isEnumType() ? int(QMetaType::Int) : property->userType();
    }
    const QVariant original = value;
    // Qt turns a NaN or a number beyond the range into some integer and calls it a success.
    const bool toInt = type == QMetaType::Int || type == QMetaType::UInt;
    const double number = original.toDouble();
    const bool outOfRange = toInt && original.userType() == QMetaType::Double
        && !(number >= (type == QMetaType::Int ? -2147483648.0 : 0.0)
            && number <= (type == QMetaType::Int ? 2147483647.0 : 4294967295.0));
    if (outOfRange || !value.convert(type)) {
        throw std::invalid_argument(
            "Value '" + toUtf8(original.toString()) + "' cannot be converted to the type of property '" + name + "'.");
    }
    return value;
}

void checkLoopKeyframes(const KeySequence& sequence)
{
    sequence.validateLoopKeyframes();
    for (const std::shared_ptr<Keyframe>& key : sequence.keys()) {
        if (key->isLoop() && !key->isLoopValid()) {
            throw std::invalid_argument(
                toUtf8(QStringLiteral("Loop keyframe with time %1 and value %2 is not valid!")
                           .arg(QString::number(key->time(), 'g', 6), key->value().toString())));
        }
    }
}

std::shared_ptr<KeySequence> existingSequence(const Node& node, const std::string& name)
{
    const Keyframes* keyframes = KeyframeManager::keyframes(&node);
    return keyframes ? keyframes->getKeySequence(fromUtf8(name)) : nullptr;
}

std::vector<std::tuple<double, py::object, std::string>> getKeyframes(ObjectArg<Node> self, const std::string& given)
{
    Node& node = self.required();
    const std::string name = propertyNameOf(node, given);
    std::vector<std::tuple<double, py::object, std::string>> result;
    const std::shared_ptr<KeySequence> sequence = existingSequence(node, name);
    if (!sequence)
        return result;
    const std::optional<QMetaProperty> property = propertyOf(node, name);
    for (const std::shared_ptr<Keyframe>& key : sequence->keys()) {
        if (key->isLoop())
            continue;
        const QVariant value = property ? enumValueToKey(key->value(), *property) : key->value();
        result.emplace_back(key->time(), propertyValueToPython(value), toUtf8(key->curve()->name()));
    }
    return result;
}

std::vector<std::tuple<double, int, bool>> getLoopKeyframes(ObjectArg<Node> self, const std::string& given)
{
    std::vector<std::tuple<double, int, bool>> result;
    Node& node = self.required();
    const std::shared_ptr<KeySequence> sequence = existingSequence(node, propertyNameOf(node, given));
    if (!sequence)
        return result;
    // The validity is worked out lazily; a flag read before that would be stale.
    sequence->validateLoopKeyframes();
    for (const std::shared_ptr<Keyframe>& key : sequence->keys()) {
        if (key->isLoop())
            result.emplace_back(key->time(), key->value().toInt(), key->isLoopValid());
    }
    return result;
}

std::shared_ptr<KeySequence> sequenceToEdit(Node& node, const std::string& name)
{
    return KeyframeManager::getOrCreateKeyframes(&node)->getOrCreateKeySequence(&node, fromUtf8(name));
}

using KeyTuple = std::tuple<double, py::object, std::string>;

/// The property keyframe calls of `given` reach; ValueError naming the nearest settings for a name the node has no
/// setting of (its keys would be kept nowhere and lost on save).
std::string keyedPropertyName(const Node& node, const std::string& given, const char* call)
{
    const std::string name = propertyNameOf(node, given);
    // A component of a composite setting without a property of its own ("<setting>X") is keyed by that name.
    if (!propertyOf(node, name) && CompositePropertyHelper::atomicToCompositeProperty(&node, fromUtf8(name)).isEmpty())
        throw py::value_error(std::string(call) + ": \"" + toUtf8(node.objectName()) + "\" has no setting \"" + given
            + "\"; its keyframes would be lost. Nearest names: "
            + StringUtils::nearestNamesText(given, settingNames(node)) + ".");
    return name;
}

void setKeyframes(ObjectArg<Node> self, const std::string& given, const std::vector<KeyTuple>& keys, bool smoothed)
{
    Node& node = self.required();
    const std::string name = keyedPropertyName(node, given, "set_keyframes");
    const std::optional<QMetaProperty> property = propertyOf(node, name);
    // A vector, angle triple or matrix is keyed component by component, as the scene file keeps its keys.
    if (property && CompositePropertyHelper::isCompositeDatastructure(*property)) {
        QStringList components;
        for (const QString& component : CompositePropertyHelper::propertyNamesForCompositeDatastructure(*property))
            components << QLatin1Char('"') + component + QLatin1Char('"');
        throw std::invalid_argument("The setting \"" + given + "\" has several components: set the keyframes of each, "
            + toUtf8(components.join(QStringLiteral(", "))) + ".");
    }
    const std::shared_ptr<KeySequence> sequence = sequenceToEdit(node, name);
    sequence->setSmoothed(smoothed);

    // Every value and curve is made before anything changes: a bad tuple leaves the keys as they were.
    struct NewKey
    {
        double time;
        QVariant value;
        std::shared_ptr<Curve> curve;
    };
    std::vector<NewKey> prepared;
    prepared.reserve(keys.size());
    for (const auto& [time, value, curveName] : keys) {
        if (!std::isfinite(time))
            throw py::value_error("set_keyframes: the keyframe time " + toUtf8(QString::number(time))
                + " of the setting \"" + given + "\" is no finite time; the keyframes stay as they were.");
        QVariant converted = keyValue(value, property, name);
        // A key's value is a value the setting takes: the check a written or stored value passes.
        if (const QString refusal
            = node.refusalOfStoredValue(QString::fromStdString(name), converted.toString(), converted);
            !refusal.isEmpty())
            throw py::value_error("set_keyframes: the keyframe at " + toUtf8(QString::number(time))
                + " s: " + toUtf8(refusal) + " The keyframes stay as they were.");
        prepared.push_back({ time, std::move(converted), CurveCreator::createCurve_throw(fromUtf8(curveName)) });
    }

    sequence->validateLoopKeyframes();
    if (sequence->getNextValidKeyframe(0).first) {
        // The loop keys that stay must still be valid among the new keys.
        KeySequence trial;
        for (const NewKey& key : prepared)
            trial.createKeyframe(key.time, key.value, CurveCreator::createCurve_throw(key.curve->name()));
        for (const std::shared_ptr<Keyframe>& key : sequence->keys()) {
            if (key->isLoop())
                trial.createLoopKeyframe(key->time(), key->value());
        }
        checkLoopKeyframes(trial);
    }
    sequence->removeAllKeyframes(false);
    for (const NewKey& key : prepared)
        sequence->createKeyframe(key.time, key.value, key.curve);
}

void setLoopKeyframes(ObjectArg<Node> self, const std::string& given, const std::vector<std::tuple<double, int>>& loops)
{
    Node& node = self.required();
    const std::string name = keyedPropertyName(node, given, "set_loop_keyframe");
    for (const auto& [time, count] : loops)
        if (!std::isfinite(time))
            throw py::value_error("set_loop_keyframe: the loop keyframe time " + toUtf8(QString::number(time))
                + " of the setting \"" + given + "\" is no finite time; the keyframes stay as they were.");
    const std::shared_ptr<KeySequence> sequence = sequenceToEdit(node, name);
    const auto replaceLoops = [&](KeySequence& target) {
        target.removeAllKeyframes(true);
        for (const auto& [time, count] : loops)
            target.createLoopKeyframe(time, QVariant(count));
    };
    // Only loop keys that pass on a copy reach the node's own keys.
    const std::unique_ptr<KeySequence> trial(sequence->cloneDeep());
    replaceLoops(*trial);
    checkLoopKeyframes(*trial);
    replaceLoops(*sequence);
}

// Presets.

std::vector<std::string> presetNames(ObjectArg<Node> self)
{
    QStringList paths;
    QDirIterator entries(presetDirectory(self.required()));
    while (entries.hasNext()) {
        const QString path = entries.next();
        const QFileInfo info = entries.fileInfo();
        if (info.isFile() && info.suffix() == QLatin1String("preset"))
            paths.append(path);
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> names;
    for (const QString& path : std::as_const(paths))
        names.push_back(toUtf8(QFileInfo(path).completeBaseName()));
    return names;
}

/// The single archived node of the preset file, its property names brought up to date for `node`.
ArchivedNode readPresetFile(const Node& node, const QString& path)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal)) {
        // A FIFO or a folder in a preset's place is there, but no preset.
        if (refusal.notRegular)
            throwCritical<InvalidFileError>(
                toUtf8(QStringLiteral("Unable to open file %1: %2").arg(path, refusal.cause)));
        throwCritical<FileNotFoundError>(toUtf8(QStringLiteral("Unable to open file %1.").arg(path)));
    }
    bool complete = false;
    std::vector<ArchivedNode> nodes;
    try {
        nodes = ArchivedNodeSerializer::readArchivedNodesFromBuffer(&file, false, false, true, &complete);
    } catch (const std::invalid_argument&) {
        // The reader parses the version attribute even unchecked; a file without a readable one is no preset.
        throwCritical<InvalidFileError>("Invalid preset file.");
    }
    // A damaged file would apply the values read before the damage.
    if (nodes.size() != 1 || !complete)
        throwCritical<InvalidFileError>("Invalid preset file.");
    const LegacyPropertyConverter converter(MerixCore::getVersion());
    for (ArchivedProperty& property : nodes.front().properties)
        property.name = converter.mapOldPropertyNameToNew(property.name, &node);
    return std::move(nodes.front());
}

void applyPreset(ObjectArg<Node> self, const std::string& name)
{
    Node& node = self.required();
    const QString presetName = pathFromUtf8(name);
    const QString path = presetDirectory(node) + presetName + QStringLiteral(".preset");
    // Only a plain file name stays inside the preset folder.
    if (presetName.contains(QLatin1Char('/')) || presetName.contains(QLatin1Char('\\'))
        || presetName == QLatin1String(".") || presetName == QLatin1String("..")) {
        throwCritical<FileNotFoundError>(toUtf8(QStringLiteral("Unable to open file %1.").arg(path)));
    }
    readPresetFile(node, path).restoreProperties(&node);
}

// Times and frames.

const FrameMapper& frameMapperFor(const Node& node, bool view, bool own)
{
    if (own)
        return node.objectFrameMapper();
    const SceneState& state = node.currentSceneState();
    return view ? state.m_viewFrameMapper : state.m_simulationFrameMapper;
}

int frameNumberForTime(bool view, bool floor, bool ceil, const Node& node, bool own, double time)
{
    if (floor && ceil)
        throw std::invalid_argument("Either pass ceil or floor");
    const FrameMapper& mapper = frameMapperFor(node, view, own);
    // The mapper clamps what has no frame number; a script learns that the time has none.
    const double latest = mapper.computeFrameTime(std::numeric_limits<int>::max());
    const double earliest = mapper.computeFrameTime(std::numeric_limits<int>::min());
    if (!(time >= earliest && time <= latest)) {
        std::ostringstream text;
        text << time << " s has no frame: a frame's time is a finite number from " << earliest << " to " << latest
             << " s.";
        throw std::invalid_argument(text.str());
    }
    if (floor)
        return mapper.computeExactOrPreviousFrameNumber(time);
    if (ceil)
        return mapper.computeExactOrNextFrameNumber(time);
    return mapper.computeClosestFrameNumber(time);
}

int secondsToFrame(ObjectArg<Node> self, double time, bool view, bool floor, bool ceil, bool own)
{
    return frameNumberForTime(view, floor, ceil, self.required(), own, time);
}

double frameToSeconds(ObjectArg<Node> self, FrameArg frame, bool view, bool own)
{
    return frameMapperFor(self.required(), view, own).computeFrameTime(checkedFrame(frame));
}

int timeStringToFrame(ObjectArg<Node> self, const std::string& text, bool view, bool floor, bool ceil, bool own)
{
    Node& node = self.required();
    // Read as time_string_to_seconds reads it: a text it refuses (a time that is not finite, "nan s") has no frame.
    const double time = timeStringToSeconds(text);
    return frameNumberForTime(view, floor, ceil, node, own, time);
}

std::string frameToTimeString(ObjectArg<Node> self, FrameArg frame, bool view, bool own)
{
    return secondsToTimeString(frameToSeconds(self, frame, view, own));
}

// Scene objects.

ObjectArg<Node> findObject(ObjectArg<Scene> self, const std::string& name)
{
    return { self.required().retrieveObject(fromUtf8(name)) };
}

bool deleteObject(ObjectArg<Scene> self, ObjectArg<Node> object)
{
    Scene& scene = self.required();
    Node& node = object.required("object");
    requireObjectOf(&scene, node, "Cannot delete \"" + toUtf8(node.objectName()) + "\"");
    // Deleting a node frees its particle data behind any live view.
    if (const PythonSceneManager* manager = MerixpyState::Instance().sceneManagerOf(&scene))
        manager->ensureMayReleaseData();
    // The scene keeps the node aside until it destroys it; its Python objects are detached when the scene
    // takes it out (object_handles.h).
    return scene.deleteObject(&node, true);
}

std::string unknownTypeMessage(const std::string& type, const std::vector<std::string>& known)
{
    return "Unknown object type \"" + type + "\". Closest known types: " + StringUtils::nearestNamesText(type, known)
        + ".";
}

ObjectArg<Node> createObject(ObjectArg<Scene> self, const std::string& typeName, const std::string& name)
{
    Scene& scene = self.required();
    const QString given = fromUtf8(typeName);
    const QString type = LoadingPlugin::mapOldPluginTypeToNew(given);
    if (type != given) {
        qWarning().noquote() << QStringLiteral("Object name '%1' has been renamed to '%2'. Please adjust your script "
                                               "accordingly. The object can't be created anymore by the old name "
                                               "in future versions.")
                                    .arg(given, type);
    }
    const std::vector<std::string> known = scene.managerRoot()->getPluginNames();
    if (std::find(known.begin(), known.end(), toUtf8(type)) == known.end())
        throw std::invalid_argument(unknownTypeMessage(toUtf8(given), known));
    // Names become folder and file names; the script learns the rule, not only the log. The empty name is the one
    // that asks for the type's own name.
    const QString objectName = fromUtf8(name);
    if (!objectName.isEmpty() && !Object::isValidObjectName(objectName))
        throw std::invalid_argument(
            toUtf8(QStringLiteral("Invalid object name \"%1\": a name is 1 to %2 of the "
                                  "characters %3, and not \".\" or \"..\"; an empty name gives the object its "
                                  "type's name and a number (\"Box_1\" for a Box).")
                       .arg(objectName)
                       .arg(Object::kMaxObjectNameLength)
                       .arg(Object::validObjectNameCharactersRegExp().remove(QLatin1Char('\\')))));
    return { scene.createObject(type, objectName, Constants::InitMode::New, 0) };
}

std::vector<ObjectArg<Node>> importMesh(
    ObjectArg<Scene> self, const std::string& path, bool useResource, bool singleMesh, const std::string& lengthUnit)
{
    // The unit is checked before anything is read: a wrong unit never costs a file import.
    const Units::CategorizedUnit<units::category::length_unit> unit(Units::Registry::Instance().query(lengthUnit));
    Scene& scene = self.required();
    // Held until the objects are made: other Python threads run while the file is read and while the import logs, and
    // find the scene busy.
    const BusySceneMark hold(&scene);
    // A relative path is the script's, read against its working folder as every other file argument is; the objects
    // keep the whole path, so that the scene finds the file again from its own folder and a save-as carries it along.
    QString file = pathFromUtf8(path);
    if (!file.isEmpty() && QFileInfo(file).isRelative())
        file = QDir::cleanPath(QDir::current().absoluteFilePath(file));
    // The file is read as a job, as a run is stepped: other threads run meanwhile, and a Ctrl-C stops the read
    // (KeyboardInterrupt) before any object is made. A read stopped half way is no error of the file.
    std::optional<IndexedTriMeshData> data;
    const bool stopped = progressInterfaceAsyncWorker(
        py::cpp_function([] { return false; }), py::none(),
        [&](ProgressInterface* progress) {
            try {
                data.emplace(file, progress, true);
            } catch (...) {
                if (!progress->getAbortRequested())
                    throw;
            }
        },
        scene.threadInformation().threads(), nullptr, &scene);
    // A Ctrl-C that came as the read ended is raised before any object is made, too.
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
    // Only the interpreter's end stops the job without an error: no object is made then.
    if (stopped || !data)
        throw InterpreterEndingError();
    // The objects are made on this thread, which owns the scene's objects, with the interpreter lock let go: other
    // threads run meanwhile (and find the scene busy), and a Ctrl-C from here on is raised once the call has returned,
    // with the objects in place. Made from millions of triangles, they take a second or so.
    QList<Node*> created;
    bool imported = false;
    {
        const GilRelease release;
        imported = import_assimp(scene, *data, useResource, singleMesh, false, unit, &created, nullptr);
    }
    if (!imported)
        qCritical() << "Loading of mesh " << file << " failed!";
    std::vector<ObjectArg<Node>> nodes;
    for (Node* node : created)
        nodes.push_back({ node });
    return nodes;
}

std::pair<int, int> viewFrameRange(ObjectArg<Scene> self)
{
    const Scene& scene = self.required();
    const FrameInfo info = scene.frameInfo();
    const SceneState& state = scene.sceneState();
    const auto toView = [&](int frame) {
        return state.m_viewFrameMapper.computeFrameNumber(state.m_simulationFrameMapper.computeFrameTime(frame));
    };
    return { toView(info.first), toView(info.last) };
}

std::vector<ObjectArg<Node>> listSubObjects(ObjectArg<ObjectGroup> self)
{
    std::vector<ObjectArg<Node>> members;
    for (Node* node : self.required().listSubObjects())
        members.push_back({ node });
    return members;
}

std::array<std::array<double, 4>, 4> transformRows(ObjectArg<Spatial> self)
{
    const Math::matrix44d& matrix = self.required().transform();
    std::array<std::array<double, 4>, 4> rows {};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            rows[r][c] = matrix(r, c);
    }
    return rows;
}

} // namespace

QString presetDirectory(const Node& node)
{
    const PluginFactory* factory = node.factory();
    const QString typeName = factory ? factory->objectName() : node.objectName();
    return ExecutableSettings::Instance()->resourcePath + QStringLiteral("/ObjectPresets/") + typeName
        + QStringLiteral("/");
}

void registerObjectMethods(py::handle cls)
{
    const auto statistic = py::arg("name");
    addMethod(cls, "get_statistic", &getStatistic, statistic, py::arg("time"),
        "The statistic's value at the time in seconds, interpolated linearly; NaN where the history holds no value "
        "(a figure only a step gives, at a run's start row), ValueError for the time NaN.");
    addMethod(cls, "get_statistic_unit", &getStatisticUnit, statistic, "The unit of the statistic's stored values.");
    addMethod(cls, "get_statistic_base_unit", &getStatisticBaseUnit, statistic,
        "The base unit of the statistic's unit category.");
    addMethod(cls, "set_statistic_display_unit", &setStatisticDisplayUnit, statistic, py::arg("unit"),
        "Shows the statistic in this unit of its category.");
    addMethod(
        cls, "get_statistic_display_unit", &getStatisticDisplayUnit, statistic, "The unit the statistic is shown in.");
    addMethod(
        cls, "get_statistic_min",
        [](ObjectArg<Object> self, const std::string& name) { return recorderOf(self.required()).tryMinimum(name); },
        statistic, "The smallest recorded value of the statistic.");
    addMethod(
        cls, "get_statistic_max",
        [](ObjectArg<Object> self, const std::string& name) { return recorderOf(self.required()).tryMaximum(name); },
        statistic, "The largest recorded value of the statistic.");
    addMethod(cls, "get_statistic_avg", &getStatisticAverage, statistic, py::arg("time"), py::arg("width"),
        "The statistic's average over the window of width seconds around the time; where fewer than two values lie "
        "within it, the nearest row's value, NaN where that row holds none. ValueError for the time NaN or a width "
        "that is negative or NaN.");
    addMethod(
        cls, "write_statistics_to_csv",
        [](ObjectArg<Object> self, const std::string& path, bool sampled) {
            self.required().writeStatisticsToCSV(pathFromUtf8(path), sampled);
        },
        py::arg("path"), py::arg("sampled"),
        "Writes the object's statistics as CSV; sampled: at the export time step instead of every record. "
        "RuntimeError when the file cannot be written (only a regular file at path is replaced).");
}

void registerNodeMethods(py::handle cls, py::handle objectClass)
{
    const auto label = py::arg("slot_label");
    const auto property = py::arg("property_name");
    addMethod(cls, "get_connected_objects", &getConnectedObjects, label, py::arg("output"),
        "The objects connected to the output (or input) slot with this label.");
    addMethod(cls, "get_connection_slots", &getConnectionSlots, py::arg("output"),
        "Every output (or input) slot as (label, connected objects).");
    addMethod(cls, "get_keyframes", &getKeyframes, property,
        "The setting's keyframes as (time, value, curve); the setting by scripting or property name.");
    addMethod(cls, "get_loop_keyframes", &getLoopKeyframes, property,
        "The setting's loop keyframes as (time, count, valid).");
    addMethod(cls, "set_keyframes", &setKeyframes, property, py::arg("keyframes"), py::arg("smoothed"),
        "Replaces the setting's keyframes by (time, value, curve) tuples; ValueError for a value that does not "
        "convert.");
    addMethod(cls, "set_loop_keyframe", &setLoopKeyframes, property, py::arg("loops"),
        "Replaces the setting's loop keyframes by (time, count) tuples; ValueError for an invalid loop.");
    addMethod(cls, "preset_names", &presetNames, "The names of the presets of the object's type.");
    addMethod(cls, "apply_preset", &applyPreset, py::arg("preset_name"), "Applies the named preset's settings.");
    // On "JXObject", but only a node converts as self.
    addMethod(
        objectClass, "reload_statistics",
        [](ObjectArg<Node> self) {
            Node& node = self.required();
            return node.loadStatisticsHistory(toUtf8(node.absoluteStatisticsFilePath()));
        },
        "Reads the node's statistics history from its file again; False when it could not be read.");
    addMethod(objectClass, "statistic_buffers", &statisticBuffers, py::arg("sampled"), py::arg("display_units"),
        py::arg("base_units"), "The node's statistics as a BufferSet of columns, one per statistic and the time.");
    const auto view = py::arg("view");
    const auto own = py::arg("own_frames");
    addMethod(cls, "seconds_to_frame", &secondsToFrame, py::arg("time"), view, py::arg("floor"), py::arg("ceil"), own,
        "The frame of a time in seconds: the closest, or with floor or ceil the one at or before or after.");
    addMethod(cls, "frame_to_seconds", &frameToSeconds, py::arg("frame"), view, own, "The time in seconds of a frame.");
    addMethod(cls, "time_string_to_frame", &timeStringToFrame, py::arg("text"), view, py::arg("floor"), py::arg("ceil"),
        own, "The frame of a duration text such as \"1m:30s\", as seconds_to_frame.");
    addMethod(cls, "frame_to_time_string", &frameToTimeString, py::arg("frame"), view, own,
        "The duration text of a frame's time.");
}

void registerSceneMethods(py::handle cls)
{
    addMethod(cls, "find_object", &findObject, py::arg("name"), "The object of this name; None for none.");
    registerSceneColliderMethod(cls);
    addMethod(cls, "delete_object", &deleteObject, py::arg("object"),
        "Takes the object out of the scene; False when the scene refuses, ValueError for an object of another scene. "
        "Its Python object is dead afterwards." MERIXPY_VIEWS_REFUSAL_DOC);
    addMethod(
        cls, "get_available_object_names",
        [](ObjectArg<Scene> self) { return self.required().managerRoot()->getPluginNames(); },
        "The type names create_object accepts.");
    addMethod(cls, "create_object", &createObject, py::arg("type_name"), py::arg("name"),
        "A new object of the type (get_available_object_names) named name: a name another object has gets \"_\" and "
        "a number, and the empty name gives the type's name and a number (\"Box_1\"). ValueError for an unknown type "
        "(naming the nearest) or a name no file can take (naming the rule), None when its creation failed.");
}

void registerSceneFrameMethods(py::handle cls)
{
    addMethod(cls, "import_mesh", &importMesh, py::arg("path"), py::arg("use_resource"), py::arg("single_mesh"),
        py::arg("length_unit"),
        "Imports a mesh file as objects of the scene, its coordinates in length_unit (\"m\", \"mm\", ...); returns "
        "them. A relative path is read against the script's working folder, and the objects keep the whole path. "
        "FileNotFoundError for a file that does not exist, InvalidFileFormat for a folder, a file that cannot "
        "be read or one that holds no mesh, ValueError for a unit that is not registered and RuntimeError for one "
        "that is no length (both before the file is read). Other threads run while the file is read and while the "
        "objects are made; a Ctrl-C during the read raises KeyboardInterrupt with nothing added, one while the objects "
        "are made is raised once the call has returned, with them in place.");
    addMethod(cls, "view_frame_range", &viewFrameRange, "The cached frames as (first, last) view frames.");
}

void registerGroupMethods(py::handle cls)
{
    addMethod(
        cls, "add_object",
        [](ObjectArg<ObjectGroup> self, ObjectArg<Node> object) {
            ObjectGroup& group = self.required();
            Node& member = object.required("object");
            requireObjectOf(group.scene(), member,
                "Cannot add \"" + toUtf8(member.objectName()) + "\" to the group \"" + toUtf8(group.objectName())
                    + "\"");
            group.addSubObject(member);
        },
        py::arg("object"),
        "Makes the object a member of the group; GroupError when the group's rules refuse it (a member already, a "
        "member of another object, a group, the scene, an object of another category than the members), ValueError "
        "for an object of another scene.");
    addMethod(
        cls, "remove_object",
        [](ObjectArg<ObjectGroup> self, ObjectArg<Node> object) {
            self.required().removeSubObject(object.required("object"));
        },
        py::arg("object"), "Takes the object out of the group; GroupError when it is no member.");
    addMethod(cls, "list_sub_objects", &listSubObjects, "The group's members.");
}

void registerSpatialMethods(py::handle cls)
{
    addMethod(cls, "transform", &transformRows, "The world transform as 4 rows of 4 numbers.");
}

void registerStatisticResourceMethods(py::handle cls)
{
    addMethod(
        cls, "importStats",
        [](ObjectArg<StatisticResource> self, const std::string& path) {
            self.required().importStats(pathFromUtf8(path));
        },
        py::arg("path"), "Reads statistics from a CSV file into the resource.");
}

} // namespace Merix::merixpy
