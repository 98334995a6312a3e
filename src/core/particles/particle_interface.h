#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <optional>

namespace Merix::Core {

/// What every set of particles knows of its particles' size.
class ParticleInterface
{
public:
    /// The smallest particle spacing, in metres: a liquid's step is at most a tenth of its spacing (in seconds),
    /// and a run refuses steps below 1e-10 s.
    static constexpr double kMinimumSpacing = 1e-9;
    /// The largest particle spacing, in metres (a thousand kilometres).
    static constexpr double kMaximumSpacing = 1e6;
    /// Why `spacing` cannot be the spacing of particles (not finite, or outside [kMinimumSpacing,
    /// kMaximumSpacing]); empty when it can. Zero, negative and NaN spacings are named "Spacing must be a positive
    /// number.", the others by the range. The spacing setters of liquids and solids refuse such a spacing with this
    /// text as a warning.
    static std::optional<QString> spacingRefusal(double spacing);

    virtual ~ParticleInterface();

    /// Supplied by every concrete particle set.
    virtual double particleRadius() const = 0;
    /// The cube of the particle diameter, (2·r)³.
    virtual double particleVolume() const;
};

} // namespace Merix::Core
