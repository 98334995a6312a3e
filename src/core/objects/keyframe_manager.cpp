#include "core/objects/keyframe_manager.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframes.h"
#include "core/objects/node.h"

#include <QtCore/QMetaProperty>

namespace Merix::Core {

Keyframes* KeyframeManager::keyframes(const Node* node)
{
    return node->findComponent<Keyframes>();
}

bool KeyframeManager::hasKeyframes(const Node* node)
{
    return keyframes(node) != nullptr;
}

Keyframes* KeyframeManager::getOrCreateKeyframes(Node* node)
{
    if (Keyframes* existing = keyframes(node))
        return existing;
    return static_cast<Keyframes*>(node->addComponent(std::make_unique<Keyframes>()));
}

void KeyframeManager::setKeyframes(Node* node, Keyframes* keyframes)
{
    // The given component may already be the node's: take it out first, so that clearing the others
    // does not destroy it.
    std::unique_ptr<Component> owned = node->takeComponent(keyframes);
    if (!owned)
        owned.reset(keyframes);
    removeAllKeyframes(node);
    if (owned)
        node->addComponent(std::move(owned));
}

void KeyframeManager::removeAllKeyframes(Node* node)
{
    while (keyframes(node) != nullptr)
        node->removeComponent<Keyframes>();
}

bool KeyframeManager::onlyAllowStepKeysForProperty(const Node* node, int propertyIndex)
{
    const QMetaProperty property = node->metaObject()->property(propertyIndex);
    if (property.isEnumType() || property.type() == QVariant::Bool)
        return true;
    const PropertyMetaInfo* info = node->propertyMetaInfo(propertyIndex);
    return info != nullptr && info->onlyStepKeys();
}

void KeyframeManager::ensureSequenceHasStepDefaultCurveType(KeySequence* sequence)
{
    if (!dynamic_cast<const StepCurve*>(sequence->defaultCurve().get()))
        sequence->setDefaultCurve(std::make_shared<StepCurve>());
}

} // namespace Merix::Core
