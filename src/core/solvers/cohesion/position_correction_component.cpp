#include "core/solvers/cohesion/position_correction_component.h"

namespace Merix::Core {

PositionCorrectionComponent::~PositionCorrectionComponent() = default;

} // namespace Merix::Core
