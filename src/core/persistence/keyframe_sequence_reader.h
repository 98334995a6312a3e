#pragma once

#include "core/utility/host_build_check.h"

// Reading the keyframe part of a scene file: one "sequence" element per keyframed property, its keys in
// the encoded form ("k" and "l") or the older plain form ("key").

#include <QtCore/QVariant>

#include <functional>

class QMetaProperty;

namespace Merix::Core {

class KeySequence;
class Keyframes;
class LegacyPropertyConverter;
class Node;
class XMLReaderHelper;

using KeyValueConverter = std::function<QVariant(QVariant)>;

/// Reads the "sequence" element at which the reader stands into `keyframes` (other elements are left
/// alone); names and values of older files pass through `converter` (null: taken as they are).
void readKeyframeSequence(
    XMLReaderHelper* reader, Node* node, const LegacyPropertyConverter* converter, Keyframes* keyframes);
/// One "key" element of the plain form; other elements are ignored.
void readKey(XMLReaderHelper* reader, const KeyValueConverter& valueConverter, KeySequence* sequence,
    const QMetaProperty& property);
/// One "k" or "l" element of the encoded form; other elements are ignored.
void readEncodedKey(XMLReaderHelper* reader, const KeyValueConverter& valueConverter, KeySequence* sequence,
    const QMetaProperty& property);

} // namespace Merix::Core
