#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"

namespace Merix::Core {

class SphLiquidSolver;

/// The wall-function data of a liquid: the per-particle columns "y+" (dimensionless wall distance) and
/// "roughness factor", both created disabled. Filling them arrives with the wall functions.
class YPlusComponent : public Component
{
public:
    explicit YPlusComponent(SphLiquidSolver* liquid);
    ~YPlusComponent() override;

    /// Whether the "y+" column is enabled.
    bool isYPlusEnabled() const;
    /// Enables both columns (sized to the particles) or disables them.
    void enableBuffers(bool enable);
    SphLiquidSolver* liquid() const { return m_liquid; }

private:
    SphLiquidSolver* m_liquid;
    BufferSet::TypedBufferRef<float> m_yPlus;
    BufferSet::TypedBufferRef<float> m_roughnessFactor;
};

} // namespace Merix::Core
