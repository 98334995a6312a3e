#include "core/utility/math/matrix.h"

namespace Merix::Math {

template class matrix<3, 3, float>;
template class matrix<3, 3, double>;
template class matrix<4, 4, float>;
template class matrix<4, 4, double>;
template class matrix<8, 8, float>;
template vec<3, float> operator*(const matrix<4, 4, float>&, const vec<3, float>&);
template vec<3, double> operator*(const matrix<4, 4, double>&, const vec<3, double>&);
template matrix<4, 4, float> cast<float, double, 4, 4>(const matrix<4, 4, double>&);

} // namespace Merix::Math
