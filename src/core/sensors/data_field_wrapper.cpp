#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

template <class T>
DataFieldWrapper<T>::~DataFieldWrapper() = default;

template class DataFieldWrapper<float>;

} // namespace Merix::Core
