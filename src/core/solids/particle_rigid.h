#pragma once

#include "core/solids/rigid.h"
#include "core/solvers/particle_provider.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class UniformRigidSampling;

/// Base of the solids represented by boundary particles: owns one sampling per resolution level (level 0
/// always exists) and the counts that decide which colliders take the solid.
class ParticleRigid : public Rigid
{
    Q_OBJECT

public:
    /// Collider-mask values: the simulation's collider and the post-processing users.
    static constexpr std::uint32_t kSimulationColliderMask = 1u;
    static constexpr std::uint32_t kPostprocessingColliderMask = 2u;

    explicit ParticleRigid(PluginFactory* factory = nullptr);
    ~ParticleRigid() override;

    /// The number of boundary particles of the solid: those of level 0.
    virtual std::size_t getNumParticles() const;
    /// Level 0 as chunks, each a particle range of one cell: the single cell cut into chunks of its chunk size,
    /// or, with lazy sampling, one chunk per cell.
    virtual std::size_t getNumParticleChunks() const;
    virtual ParticleProvider::ParticleChunk getParticleChunk(std::size_t chunkIndex) const;

    /// Spacing of level 0, in metres.
    virtual double spacing() const { return m_spacing; }
    /// Also rebuilds the levels' kernels.
    virtual void setSpacing(double spacing);

    /// The samplings in level order.
    const std::vector<std::unique_ptr<UniformRigidSampling>>& samplings() const { return m_samplings; }
    /// "Invalid level passed to getUniformSamplingForLevel!" (std::runtime_error) beyond the last level.
    UniformRigidSampling* getUniformSamplingForLevel(std::size_t level) const;
    /// Walks the levels that hold cells (a level serving all levels, or levels 0 to 25) and their cells, in order.
    template <class F>
    void forEachColliderCell(F&& visit) const;

    /// False here; the SPH solid decides.
    virtual bool usesLazySampling() const { return false; }

    // Collider use.
    /// True while a connected object needs the solid's neighbour data, else unless the solid is inactive.
    virtual bool requiresCollider() const;
    std::uint32_t colliderMask() const { return m_colliderMask; }
    std::int32_t postprocessingColliderUseCount() const { return m_postprocessingColliderUseCount; }
    /// Takes a post-processing use: the solid joins the post-processing collider (mask value 2).
    void increasePostprocessingColliderUseCount();
    /// Releases one; the last release leaves the post-processing collider. Releasing one that was never taken
    /// logs and throws "Collider use count is already 0!" (std::runtime_error) and changes nothing.
    void decreasePostprocessingColliderUseCount();
    /// Connected objects (sensor meshes, air) that need the solid in the collider even while it is inactive.
    std::int32_t colliderRequirementCount() const { return m_colliderRequirementCount; }
    void increaseColliderRequirementCount() { ++m_colliderRequirementCount; }
    /// Not below 0.
    void decreaseColliderRequirementCount();

    bool isParticleSamplingDirty() const { return m_particleSamplingDirty; }
    void setDirtyParticleSampling(bool dirty) { m_particleSamplingDirty = dirty; }

protected:
    std::vector<std::unique_ptr<UniformRigidSampling>> m_samplings;
    double m_spacing = 0.05;
    /// The boundary sampling must be regenerated before its next use.
    bool m_particleSamplingDirty = true;
    std::int32_t m_postprocessingColliderUseCount = 0;
    std::uint32_t m_colliderMask = kSimulationColliderMask;
    std::int32_t m_colliderRequirementCount = 0;
};

} // namespace Merix::Core

#include "core/solids/uniform_rigid_sampling.h"

namespace Merix::Core {

template <class F>
void ParticleRigid::forEachColliderCell(F&& visit) const
{
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings) {
        // Only levels with a bit in the 32-bit level mask hold collider cells.
        const bool levelBit = static_cast<std::uint32_t>(std::uint64_t { 64 } << (sampling->levelIndex() % 64)) != 0;
        if (!sampling->servesAllLevels() && !levelBit)
            continue;
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i)
            visit(sampling->getSubsampling(i));
    }
}

} // namespace Merix::Core
