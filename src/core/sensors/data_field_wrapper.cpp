#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

template <class T>
DataFieldWrapper<T>::~DataFieldWrapper() = default;

template <class T>
bool DataFieldWrapper<T>::getValueAt(const Math::vec3f&, T*) const
{
    // A field without a grid of its own holds no data anywhere.
    return false;
}

template class DataFieldWrapper<float>;

} // namespace Merix::Core
