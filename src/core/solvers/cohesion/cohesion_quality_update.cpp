#include "core/solvers/cohesion/cohesion_quality_update.h"

namespace Merix::Core {

void CohesionQualityUpdate::execute(ParticleWorldState&) { }

} // namespace Merix::Core
