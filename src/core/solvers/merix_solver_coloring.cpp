// The main liquid's colouring by its CSS colour gradient: the length or one component, over a freshly computed
// gradient. Colouring runs on demand on the viewer's thread, never inside a solver step.

#include "core/objects/composite_property_helper.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/merix_solver.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

namespace Merix::Core {

void MerixSolver::colorizeCSSGradientBased(std::optional<int> component)
{
    if (cohesionModel() != CohesionModel::CSS) {
        qCritical() << objectName() << ": Cohesion model CSS is not activated.";
        colorizeNone();
        return;
    }
    // A component beyond z would read past the gradient's three floats.
    if (component && (*component < 0 || *component > 2))
        throwCritical<std::invalid_argument>(
            "CSSGradient component " + std::to_string(*component) + " does not exist!");
    if (!m_collider || !scene())
        return;
    updateNeighborsForDisplay();
    updateHasColorGradientBuffer();
    CompositeDeferredSolverStep step("colorizeCSSGradient");
    step.addInstance([this](ParticleWorldState& state) { return computeColorGradientFluid(state); });
    step.execute(sceneContext()->particleWorldState());

    const Math::vec3f* gradients = m_colorGradients.data();
    const int k = component.value_or(-1);
    const auto value = [gradients, k](std::size_t i) {
        const Math::vec3f& n = gradients[i];
        return k >= 0 ? n[k] : std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
    };
    float minimum = static_cast<float>(minColoringRange());
    float maximum = static_cast<float>(maxColoringRange());
    if (automaticRange())
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(getNumParticles(), value);
    const QString label = k >= 0
        ? QStringLiteral("CSSGradient ") + CompositePropertyHelper::getAtomicPropertyPostfixesForVec3().at(k)
        : QStringLiteral("CSSGradientMagnitude");
    colorizeParticleArray(label, minimum, maximum, [value](unsigned int i) { return value(i); });
}

} // namespace Merix::Core
