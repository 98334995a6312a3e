#include "core/objects/quantity_based_mapping.h"

#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace Merix::Core {

void QuantityBasedMapping::fill(Node* node, const QString& propertyName)
{
    m_values.clear();
    const std::shared_ptr<KeySequence> sequence
        = KeyframeManager::getOrCreateKeyframes(node)->getKeySequence(propertyName);
    if (!sequence || sequence->getNextValidKeyframe(0).second == -1)
        return;

    const auto& keys = sequence->keys();
    constexpr std::size_t kIntervals = 1000;
    m_start = static_cast<float>(keys.front()->time());
    m_step = 1.0f;
    std::size_t count = keys.size();
    if (count >= 2) {
        const float step = (static_cast<float>(keys.back()->time()) - m_start) / float(kIntervals);
        // Keys all at one position span nothing: one sample, and a step that lookups can divide by.
        if (step > 0.0f) {
            m_step = step;
            count = kIntervals + 1;
        } else {
            count = 1;
        }
    }
    m_values.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        m_values[i]
            = sequence->interpolateValue(static_cast<double>(m_start + static_cast<float>(i) * m_step)).toFloat();
}

} // namespace Merix::Core
