#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

class ParticleSource;

/// The settings of the seed-point area; properties of the owning source.
struct PlanarSeedpointAreaProperties
{
    /// Registers "staticSourceArea" on `owner`.
    void addMetaInfo(ParticleSource* owner);
    bool staticSourceArea = true;
};

/// The settings of the flat jet area; "scriptRadius" is the owner's y scale.
struct FlatJetAreaProperties
{
    /// Registers "sprayAngle", "scriptRadius" and "sampleSinglePoint" on `owner`.
    void addMetaInfo(ParticleSource* owner);
    double sprayAngle = 45.0;
    bool sampleSinglePoint = false;
};

/// The settings of the cone area.
struct ConeAreaProperties
{
    /// Registers "coneAngle" on `owner`.
    void addMetaInfo(ParticleSource* owner);
    double coneAngle = 45.0;
};

} // namespace Merix::Core
