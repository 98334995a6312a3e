#include "core/fields/tensor_field_box.h"

namespace Merix::Core {

TensorFieldBox::TensorFieldBox() = default;

TensorFieldBox::~TensorFieldBox()
{
    if (m_extentOutput) {
        m_extentOutput->deleteAllConnections(true);
        removeBuiltInSlot(m_extentOutput.get());
    }
}

void TensorFieldBox::setExtentSlot(std::unique_ptr<ExtentsSlot::Output> slot)
{
    if (m_extentOutput) {
        m_extentOutput->deleteAllConnections(true);
        removeBuiltInSlot(m_extentOutput.get());
    }
    m_extentOutput = std::move(slot);
    // Among the built-in slots, so that deleting the box from its scene releases the fields it bounds at once.
    if (m_extentOutput)
        addBuiltInSlot(m_extentOutput.get());
}

} // namespace Merix::Core
