#include "core/fields/tensor_field_box.h"

namespace Merix::Core {

TensorFieldBox::TensorFieldBox() = default;

TensorFieldBox::~TensorFieldBox() = default;

void TensorFieldBox::setExtentSlot(std::unique_ptr<ExtentsSlot::Output> slot)
{
    m_extentOutput = std::move(slot);
    if (m_extentOutput)
        addSlotToMap(m_extentOutput.get());
}

} // namespace Merix::Core
