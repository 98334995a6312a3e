#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"

#include <memory>

namespace Merix::Core {

/// A box that discards sample points of an imported tensor field. Built by its factory, which gives it its
/// "Extent" output.
class TensorFieldBox : public Spatial
{
    Q_OBJECT

public:
    TensorFieldBox();
    ~TensorFieldBox() override;

    /// Takes `slot` as the box's "Extent" output and registers it among the built-in slots (a previous one is
    /// disconnected and dropped).
    void setExtentSlot(std::unique_ptr<ExtentsSlot::Output> slot);
    /// Null until the factory gives it.
    ExtentsSlot::Output* extentSlot() const { return m_extentOutput.get(); }

private:
    std::unique_ptr<ExtentsSlot::Output> m_extentOutput;
};

} // namespace Merix::Core
