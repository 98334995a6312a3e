#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class ParticleRigid;
class RigidParticleSubsampling;

/// One resolution level of a solid's boundary sampling: its cells in order, its level index and flags.
class UniformRigidSampling
{
public:
    /// Per-thread scratch of the sampling generation; released after use.
    struct CachedSamplingResources
    { };

    UniformRigidSampling(ParticleRigid* solid, std::size_t levelIndex);
    ~UniformRigidSampling();
    UniformRigidSampling(const UniformRigidSampling&) = delete;
    UniformRigidSampling& operator=(const UniformRigidSampling&) = delete;

    ParticleRigid* solid() const { return m_solid; }
    std::size_t levelIndex() const { return m_levelIndex; }
    /// The solid's spacing times 2 to the level index.
    double getSpacing() const;

    /// Set on the first level of a solid that does not sample adaptively: its cells serve every level.
    bool servesAllLevels() const { return m_servesAllLevels; }
    void setServesAllLevels(bool all) { m_servesAllLevels = all; }
    /// The level counts towards the solid's maximum speed.
    bool inUse() const { return m_inUse; }
    void setInUse(bool inUse) { m_inUse = inUse; }

    std::size_t numSubsamplings() const { return m_cells.size(); }
    /// Unchecked.
    RigidParticleSubsampling* getSubsampling(std::size_t i) const { return m_cells[i].get(); }
    /// Appends a cell; the level owns it from now on.
    RigidParticleSubsampling* addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell);
    /// The particles of all cells.
    std::size_t getNumParticles() const;

private:
    ParticleRigid* m_solid;
    std::size_t m_levelIndex;
    bool m_servesAllLevels = false;
    bool m_inUse = false;
    std::vector<std::unique_ptr<RigidParticleSubsampling>> m_cells;
};

} // namespace Merix::Core
