#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"

#include <cstddef>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class SphLiquidSolver;

/// The wall-function data of a liquid: the per-particle columns "y+" (dimensionless wall distance) and "roughness
/// factor" (the kernel-weighted log-law constant of the neighbouring solids), both created disabled; they hold
/// storage while some solid uses a wall function. Destroying the component removes both columns unless its owner
/// is being destroyed with it.
class YPlusComponent : public Component
{
public:
    /// Also gives the liquid's remote twin ("<name>_remote") a component when it has none.
    explicit YPlusComponent(SphLiquidSolver* liquid);
    ~YPlusComponent() override;
    YPlusComponent(const YPlusComponent&) = delete;
    YPlusComponent& operator=(const YPlusComponent&) = delete;

    /// Whether the "y+" column is enabled.
    bool isYPlusEnabled() const;
    /// Enables both columns (sized to the particles, filled with 0) or disables them (storage freed).
    void enableBuffers(bool enable);
    /// The queue (not run) that fills both columns for every particle from its solid neighbours; an empty queue
    /// while the columns are disabled, which have no storage to write.
    std::unique_ptr<ParallelUtils::AbstractQueue> fillYPlusBuffer(ParticleWorldState& state);

    float yPlus(std::size_t i) const { return m_yPlus[i]; }
    float roughnessFactor(std::size_t i) const { return m_roughnessFactor[i]; }
    SphLiquidSolver* liquid() const { return m_liquid; }

private:
    SphLiquidSolver* m_liquid;
    BufferSet::TypedBufferRef<float> m_yPlus;
    BufferSet::TypedBufferRef<float> m_roughnessFactor;
};

} // namespace Merix::Core
