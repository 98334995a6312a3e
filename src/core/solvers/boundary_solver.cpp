#include "core/solvers/boundary_solver.h"

#include <algorithm>

namespace Merix::Core {

BoundarySolver::BoundarySolver(PluginFactory* factory)
    : MerixSolver(factory)
{
    const auto follow = [this] { updateGeometry(); };
    QObject::connect(this, &Spatial::globalPositionChanged, this, follow, Qt::DirectConnection);
    QObject::connect(this, &Spatial::globalOrientationChanged, this, follow, Qt::DirectConnection);
    QObject::connect(this, &Spatial::scaleChanged, this, follow, Qt::DirectConnection);
}

void BoundarySolver::setSpacing(double spacing)
{
    const double before = this->spacing();
    MerixSolver::setSpacing(spacing);
    if (this->spacing() == before)
        return;
    // The particle solver announces a new spacing only in an initialised scene.
    if (!hasInitializedScene())
        Q_EMIT spacingChanged(this->spacing());
    updateGeometry();
}

void BoundarySolver::setProperties(const Properties& properties)
{
    m_properties = properties;
    updateGeometry();
}

void BoundarySolver::updateGeometry()
{
    const double e = m_properties.spacingFactor * spacing();
    const Math::vec3d& s = scale();
    setScale(Math::vec3d(std::max(e, s[0]), 2.0 * m_properties.thickness * e, std::max(e, s[2])));
}

} // namespace Merix::Core
