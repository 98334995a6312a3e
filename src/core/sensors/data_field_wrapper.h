#pragma once

#include "core/sensors/two_dimensional_field.h"
#include "core/utility/math/vec.h"
#include "core/utility/two_dee_array.h"

#include <memory>

namespace Merix::Core {

/// The planar fields that carry a value per cell; no members of its own.
class DataField : public TwoDimensionalField
{
    Q_OBJECT

public:
    explicit DataField(PluginFactory* factory = nullptr)
        : TwoDimensionalField(factory)
    { }
    ~DataField() override;
};

/// The per-cell storage of a planar field: one entry per cell, column i and row j of the grid at x + width * y.
template <class T>
class FieldWrapper
{
public:
    struct FieldEntry
    {
        /// Sum of the weights gathered in the current computation (the projection fields' divisor).
        float weight = 0.0f;
        /// The cell holds a value that is coloured, returned and counted.
        bool valid = false;
        /// The cell belongs to the field: inactive cells are transparent and receive no particles.
        bool active = true;
        /// The cell's value may be shown and returned (the sensor plane hides cells of too thin fluid).
        bool visible = true;
        T value = T();
    };
    using Field = TwoDeeArray<FieldEntry>;

    /// Appends to `queue` a static parallel map over every entry, then a barrier: weight 0, not valid, visible,
    /// `value`; the active flag stays. Nothing without a field.
    void reset(ParallelUtils::AbstractQueue* queue, T value);

    /// Null until the first reinitializeField and after cleanData.
    Field* field() { return m_field.get(); }
    const Field* field() const { return m_field.get(); }

protected:
    std::unique_ptr<Field> m_field;
};

/// A planar field whose cells hold values of type T (float only); scripts see it as "FloatFieldWrapper". The
/// derived classes fill the entries; this class owns them, colours the image from them and answers the value
/// at a world position.
template <class T>
class DataFieldWrapper : public DataField, public FieldWrapper<T>
{
public:
    using FieldEntry = typename FieldWrapper<T>::FieldEntry;
    using Field = typename FieldWrapper<T>::Field;

    explicit DataFieldWrapper(PluginFactory* factory = nullptr)
        : DataField(factory)
    { }
    ~DataFieldWrapper() override;

    /// The value of the cell under the world point projected onto the plane: false, `value` untouched, without a
    /// field, at a point that is not finite or projects outside the field, and for a cell that is not visible or
    /// not valid. The cell index is truncated toward zero, so a point just below the lower edges answers the
    /// first column or row.
    virtual bool getValueAt(const Math::vec3f& worldPoint, T* value) const;
    /// Replaces the field by cellsX() x cellsZ() new entries (active, visible, not valid). More than kMaxCells
    /// cells: critical message and std::runtime_error "Unable to allocate memory for <name>", the old field kept.
    virtual void reinitializeField();
    /// prepareUpdate(), then every entry reset to not valid with the value T() while the cell counts stay, else
    /// reinitializeField(): the start of each update of the derived classes.
    void prepareFieldForUpdate();

    /// With automatic range the colour keys span [minValue, maxValue]; then every pixel: transparent for an
    /// inactive cell, the mapped colour for a visible valid one, the object colour otherwise.
    void regenerateImage(ParallelUtils::AbstractQueue* queue) override;
    /// No value range: the minimum is not below the maximum.
    bool isEmpty() const override { return !(m_minValue < m_maxValue); }
    /// Drops the field, then the placed object's data.
    bool cleanData() override;
    bool gathersStatsInPostprocessing() const override { return true; }

    float minValue() const { return m_minValue; }
    float maxValue() const { return m_maxValue; }

protected:
    /// The derived classes set both after a computation from the valid cells, starting from the largest finite
    /// float and its negative, so that a field without a valid cell keeps those two values.
    float m_maxValue = 0.0f;
    float m_minValue = 0.0f;
};

// One instance in the library, so its type information and virtual table are the library's alone.
extern template class FieldWrapper<float>;
extern template class DataFieldWrapper<float>;

} // namespace Merix::Core
