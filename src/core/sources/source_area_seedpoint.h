#pragma once

#include "core/sources/source_area.h"

namespace Merix::Core {

/// An area whose layer is a cached set of positions. The cache is not filled yet: the area emits nothing.
class CachedParticleSourceArea : public SourceArea
{
public:
    using SourceArea::SourceArea;
    Math::vec3f getRandomAreaSample(const Math::vec2f&) const override { return { 0.0f, 0.0f, 0.0f }; }
    void releaseParticleLayer(BufferSet*) const override { }
    double getNumParticlesPerLayer() const override { return 0.0; }
    void updateArea(SphRigid*) override { }
};

/// The area spanned by the seed points and solids in the source's plane; its layout is not built yet.
class PlanarSeedpointArea : public CachedParticleSourceArea
{
public:
    using CachedParticleSourceArea::CachedParticleSourceArea;
    QString backplaneTypeName() const override { return QStringLiteral("Area source backplane"); }
};

} // namespace Merix::Core
