#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

namespace Merix::Core {

class KeySequence;
class Keyframes;
class Node;

/// Where the engine reaches a node's `Keyframes` component: finds, creates, replaces and removes it
/// (the node's component list owns it), and tells which properties take step keys only. Stateless.
class KeyframeManager
{
public:
    KeyframeManager() = delete;

    /// The node's first `Keyframes` component, or null.
    static Keyframes* keyframes(const Node* node);
    static bool hasKeyframes(const Node* node);
    /// The existing component, or a new empty one appended to the node's components.
    static Keyframes* getOrCreateKeyframes(Node* node);
    /// Destroys every `Keyframes` component of the node (the other components keep their order), then
    /// appends `keyframes`, which the node owns from then on.
    static void setKeyframes(Node* node, Keyframes* keyframes);
    /// Destroys every `Keyframes` component of the node; the other components keep their order.
    static void removeAllKeyframes(Node* node);

    /// Enumerations and bools step; other properties as their record's step-only flag says.
    static bool onlyAllowStepKeysForProperty(const Node* node, int propertyIndex);
    /// Gives the sequence a step default curve unless it has one; keys already there keep their curves.
    static void ensureSequenceHasStepDefaultCurveType(KeySequence* sequence);

    /// Keys for several properties of `node` from the ";"-separated CSV table at `filePath`: the first column
    /// holds times, each further column is named by a property's display or scripting name (an optional
    /// component: "position X"). Values are read in the scene's default units; a row at time u gives a key at
    /// u * timeScale + timeOffset, overwriting a key within 1e-6. Imported sequences are locked; bool and
    /// enumeration columns get step curves. Unknown and non-keyable columns are skipped with a warning. A node
    /// without a scene is refused with the node's missing-scene error and a null `keyframes` with
    /// std::invalid_argument, both before anything changes.
    static void importKeyframesFromCSV(
        Node* node, const QString& filePath, Keyframes* keyframes, float timeOffset, float timeScale);
};

} // namespace Merix::Core
