#pragma once

#include "core/field_interfaces/tensor_field_interface.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"

#include <string>

namespace Merix::Test {

/// A field object of a chosen quantity, offered on a "TensorField" output; it answers no samples of its own.
class TestTensorField : public Core::Spatial, public Core::TensorFieldInterface
{
public:
    explicit TestTensorField(Core::TensorFieldEnums::QuantityType type)
        : m_type(type)
    {
        addBuiltInSlot(&m_output);
    }
    std::string quantityName() const override { return "test"; }
    Core::TensorFieldEnums::QuantityType quantityType() const override { return m_type; }
    Core::TensorFieldSlot::Output& output() { return m_output; }

private:
    Core::TensorFieldEnums::QuantityType m_type;
    Core::TensorFieldSlot::Output m_output { this, this };
};

} // namespace Merix::Test
