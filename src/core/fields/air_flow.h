#pragma once

#include "core/fields/drag_force.h"
#include "core/fields/tensor_field.h"

namespace Merix::Core {

/// The air flow: a drag force whose wind samples come from its vector field, which can be loaded from a file.
/// Its forces are not built yet.
class AirFlow : public DragForce
{
    Q_OBJECT
    Q_PROPERTY(bool normalizeArrows READ normalizeArrows WRITE setNormalizeArrows)
    Q_PROPERTY(Merix::Core::TensorField::TensorStorageImplementation tensorStorageImplementation READ
            tensorStorageImplementation WRITE setTensorStorageImplementation)

public:
    explicit AirFlow(PluginFactory* factory)
        : DragForce(factory)
    { }

    TensorField& vectorField() { return m_vectorField; }
    bool normalizeArrows() const { return m_normalizeArrows; }
    /// Stores the flag and marks the field's arrows for redrawing.
    void setNormalizeArrows(bool normalize)
    {
        m_normalizeArrows = normalize;
        m_arrowsOutdated = true;
    }
    /// The arrows must be drawn again before they are shown.
    bool arrowsOutdated() const { return m_arrowsOutdated; }
    TensorField::TensorStorageImplementation tensorStorageImplementation() const
    {
        return m_vectorField.tensorStorageImplementation();
    }
    void setTensorStorageImplementation(TensorField::TensorStorageImplementation storage)
    {
        m_vectorField.setTensorStorageImplementation(storage);
    }

private:
    TensorField m_vectorField;
    bool m_normalizeArrows = false;
    bool m_arrowsOutdated = true;
};

} // namespace Merix::Core
