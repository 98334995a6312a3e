#include "core/particles/particle_interface.h"

namespace Merix::Core {

std::optional<QString> ParticleInterface::spacingRefusal(double spacing)
{
    // The negated tests refuse NaN as well; scripts and logs look for the first text.
    if (!(spacing > 0.0))
        return QStringLiteral("Spacing must be a positive number.");
    if (spacing >= kMinimumSpacing && spacing <= kMaximumSpacing)
        return std::nullopt;
    return QStringLiteral("The spacing %1 m is refused: particle spacings lie between %2 m and %3 m.")
        .arg(spacing)
        .arg(kMinimumSpacing)
        .arg(kMaximumSpacing);
}

ParticleInterface::~ParticleInterface() = default;

double ParticleInterface::particleVolume() const
{
    const double diameter = 2.0 * particleRadius();
    return diameter * diameter * diameter;
}

} // namespace Merix::Core
