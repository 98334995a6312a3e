#pragma once

#include "core/keyframes/color_mapper.h"
#include "core/sensors/two_dimensional_field.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Common base of the planar grid sensors whose cells hold values of type T; scripts see the float
/// instance as "FloatFieldWrapper".
template <class T>
class DataFieldWrapper : public TwoDimensionalField
{
public:
    explicit DataFieldWrapper(PluginFactory* factory = nullptr)
        : TwoDimensionalField(factory)
        , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 1.0))
    { }
    ~DataFieldWrapper() override;

    /// The field's value at a world point: false where the field holds no data (outside its grid, or before any
    /// data was measured), `value` untouched then. Read by rendering threads at once.
    virtual bool getValueAt(const Math::vec3f& worldPoint, T* value) const;
    /// The mapping of the field's values to display colours.
    const ColorMapper& getColorMapper() const { return m_colorMapper; }
    ColorMapper& getColorMapper() { return m_colorMapper; }

protected:
    ColorMapper m_colorMapper;
};

// One instance in the library, so its type information and virtual table are the library's alone.
extern template class DataFieldWrapper<float>;

} // namespace Merix::Core
