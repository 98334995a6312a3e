#pragma once

#include "core/sensors/two_dimensional_field.h"

namespace Merix::Core {

/// Common base of the planar grid sensors whose cells hold values of type T; scripts see the float
/// instance as "FloatFieldWrapper".
template <class T>
class DataFieldWrapper : public TwoDimensionalField
{
public:
    explicit DataFieldWrapper(PluginFactory* factory = nullptr)
        : TwoDimensionalField(factory)
    { }
    ~DataFieldWrapper() override;
};

// One instance in the library, so its type information and virtual table are the library's alone.
extern template class DataFieldWrapper<float>;

} // namespace Merix::Core
