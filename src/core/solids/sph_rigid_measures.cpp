// The solid's scaled surface area and the range of its boundary particles' volume scale.

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

double SphRigid::getTotalSurfaceArea() { return 0.0; }

void SphRigid::computeMinMaxVolumeScaleFactor() { }

} // namespace Merix::Core
