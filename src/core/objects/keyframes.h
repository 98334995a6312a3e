#pragma once

// The keyframes of one node: a key sequence per keyframed atomic property, applied to the node's
// properties at the scene time, queried by solvers and stored in the scene file.

#include "core/objects/component.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class QXmlStreamWriter;

namespace Merix::Core {

class Keyframe;
class KeySequence;
class LegacyPropertyConverter;
class Node;
class Spatial;
class XMLReaderHelper;

/// Found, created and removed through `KeyframeManager`; owned by the node's component list. Sequences
/// are keyed by the UTF-8 name of the atomic property they drive ("radius", "positionX",
/// "orientationPHI"); the tables' iteration order is the hash order, on which nothing depends.
class Keyframes : public Component
{
public:
    using SequenceMap = std::unordered_map<std::string, std::shared_ptr<KeySequence>>;
    using SequenceFilter = std::function<bool(const std::string&)>;
    using KeyFilter = std::function<bool(const std::string&, std::shared_ptr<Keyframe>)>;

    /// No sequences, no exclusions; "position", "orientation" and "scale" as the transform names.
    Keyframes();
    ~Keyframes() override;
    Keyframes(const Keyframes&) = delete;
    Keyframes& operator=(const Keyframes&) = delete;

    /// The sequence of `name`, created when missing: no keys, a linear default curve, and smoothing on
    /// when `node` has the property and it may carry other than step keys.
    std::shared_ptr<KeySequence> getOrCreateKeySequence(Node* node, const QString& name);
    /// Null when the name has no sequence.
    std::shared_ptr<KeySequence> getKeySequence(const QString& name) const;
    /// Callers may look sequences up, add and erase them (erasing drops the sequence's keys).
    SequenceMap& sequences() { return m_sequences; }
    const SequenceMap& sequences() const { return m_sequences; }
    /// Names whose sequences `updateProperties` leaves alone (a dynamic rigid object's position).
    std::unordered_set<std::string>& updateExclusions() { return m_updateExclusions; }
    const std::unordered_set<std::string>& updateExclusions() const { return m_updateExclusions; }
    /// Names of the sequences that drive a placed object's transform.
    std::unordered_set<std::string>& transformPropertyNames() { return m_transformPropertyNames; }
    const std::unordered_set<std::string>& transformPropertyNames() const { return m_transformPropertyNames; }

    /// Sets every keyed property of `node` that is mapped against time to its sequence's value at `time`,
    /// smoothing changed sequences first; the node's keyframe-update flag is set meanwhile.
    void updateProperties(Node* node, double time);

    // Transform queries.
    /// Exactly "position", "orientation" or "scale".
    bool isTransformProperty(const QString& name) const;
    /// A sequence whose name starts with a transform name has a key within `tolerance` of `time`.
    bool hasTransformKeyframe(double time, double tolerance) const;
    /// Ascending key times of the unlocked, not integrated transform component sequences, without
    /// near-duplicates.
    std::vector<double> getTransformKeyframes() const;
    /// Sorts and drops each time closer than `tolerance` to the last time kept.
    static void eliminateDuplicateTimestamps(std::vector<double>& times, double tolerance);
    /// (name, key) of every sequence whose nearest key lies closer than `tolerance` to `time`.
    std::vector<std::pair<std::string, std::shared_ptr<Keyframe>>> getKeyframesForAllProperties(
        double time, double tolerance);

    // Poses of placed objects along their transform chains (keyframes_pose.cpp).
    /// The world pose of `spatial` at `time`: each level's keyed local pose composed with its parent's
    /// position and orientation (never the parent's scale). True when no level of the chain is keyed.
    static bool interpolateGlobalPoseAt(Spatial* spatial, double time, Math::vec<3, double>* position,
        Math::quat<double>* orientation, Math::vec<3, double>* scale);
    /// Forward differences of the world pose over `step`; all zero, without a second pose, when the pose is
    /// not keyed on any level.
    static void keyframeVelocities(Spatial* spatial, Math::vec<3, double>* linearVelocity,
        Math::vec<3, double>* angularVelocity, Math::vec<3, double>* scaleVelocity, double time, double step);

    // Range queries of solvers.
    /// A normal key of the sequence `name` with a time in [from, to] satisfies `predicate(key value, value)`.
    bool validateValueInRange(const QString& name, double from, double to, const QVariant& value,
        const std::function<bool(const QVariant&, const QVariant&)>& predicate) const;
    bool hasKeyWithValueInRange(const QString& name, double from, double to, const QVariant& value);
    bool hasOtherKeyThanValueInRange(const QString& name, double from, double to, const QVariant& value);

    // Scene file.
    /// One "sequence" element per written sequence, its keys inline in the encoded form.
    void writeToStream(QXmlStreamWriter* writer, const Node* node, const SequenceFilter& sequenceFilter,
        const KeyFilter& keyFilter = acceptAllKeys) const;
    /// Reads the "sequence" children of the element at which the reader stands.
    void readFromStream(XMLReaderHelper* reader, Node* node, const LegacyPropertyConverter* converter);

    /// The default key filter of `writeToStream`.
    static bool acceptAllKeys(const std::string& sequenceName, std::shared_ptr<Keyframe> key);

private:
    SequenceMap m_sequences;
    std::unordered_set<std::string> m_updateExclusions;
    std::unordered_set<std::string> m_transformPropertyNames;
};

} // namespace Merix::Core
