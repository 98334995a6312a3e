#pragma once

#include "core/buffers/buffer_set.h"

#include <memory>

namespace Merix::Test {

/// A view's hold on a buffer set's columns, as the scripting module's views take it (BufferSet::ColumnPins), from
/// construction to destruction. The pins outlive the set: a set that goes under the pin marks it gone.
class ViewPin
{
public:
    explicit ViewPin(Core::BufferSet& set)
        : m_pins(set.columnPins())
    {
        ++m_pins->count;
    }
    ~ViewPin() { --m_pins->count; }
    ViewPin(const ViewPin&) = delete;
    ViewPin& operator=(const ViewPin&) = delete;

    const std::shared_ptr<Core::BufferSet::ColumnPins>& pins() const { return m_pins; }

private:
    std::shared_ptr<Core::BufferSet::ColumnPins> m_pins;
};

} // namespace Merix::Test
