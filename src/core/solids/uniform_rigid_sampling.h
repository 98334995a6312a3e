#pragma once

#include "core/solvers/particle_provider.h"
#include "core/utility/math/simd_float4.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleArray;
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
    /// Appends a cell, which is active from then on; the level owns it.
    RigidParticleSubsampling* addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell);
    /// The cells that count towards the solid's speed, in order.
    const std::vector<RigidParticleSubsampling*>& activeSubsamplings() const { return m_activeCells; }
    /// Keeps exactly one cell (the first; created over an unbounded region when there is none), resets its
    /// collider status and makes it the only active cell.
    void ensureHasSingleSubsampling();
    /// The first cell. Without `force` refused while the solid samples lazily: "singularSubsampling called while
    /// dynamic sampling is enabled for <name>!" (std::runtime_error).
    RigidParticleSubsampling* singularSubsampling(bool force) const;
    /// The particles of all cells.
    std::size_t getNumParticles() const;
    /// Without lazy sampling the first cell cut into chunks of its chunk size (global = local indices); with it
    /// one chunk per cell, the cells numbered one after another.
    std::size_t getNumParticleChunks() const;
    ParticleProvider::ParticleChunk getParticleChunk(std::size_t chunkIndex) const;
    /// Every chunk of getParticleChunk in order, the global offsets summed in one pass. The table is the level's
    /// own: it stays valid until the next call or until a cell changes size.
    const std::vector<ParticleProvider::ParticleChunk>& refreshParticleChunks();
    /// The cell holding global particle `globalIndex` and the local index there. With lazy sampling an index
    /// no cell holds is refused: "Could not find subsampling for global particle index!" (std::runtime_error).
    std::pair<ParticleArray*, std::size_t> getLocalFromGlobalIndex(std::size_t globalIndex) const;
    /// 656 bytes per slot of the cell list's capacity and the bytes of every cell's particle set.
    std::size_t getByteSize() const;

    // The level's cubic spline kernel of the boundary-particle volumes, normalised in units of the spacing
    // cubed: weight(r) = kernelNorm() * W(r * invSupportRadius()).
    /// Support radius over spacing; 2 unless set.
    double kernelRadiusFactor() const { return m_kernelRadiusFactor; }
    /// Rebuilds the kernel constants.
    void setKernelRadiusFactor(double factor);
    /// The constants from the factor and the current spacing; call again when the solid's spacing changes.
    void recreateKernel();
    float invSupportRadius() const { return m_invSupportRadius; }
    Math::simd_float4 invSupportRadius4() const { return m_invSupportRadius4; }
    /// (8/pi) / f^3.
    float kernelNorm() const { return m_kernelNorm; }
    Math::simd_float4 kernelNorm4() const { return m_kernelNorm4; }

private:
    ParticleRigid* m_solid;
    std::size_t m_levelIndex;
    bool m_servesAllLevels = false;
    bool m_inUse = false;
    std::vector<std::unique_ptr<RigidParticleSubsampling>> m_cells;
    std::vector<RigidParticleSubsampling*> m_activeCells;
    std::vector<ParticleProvider::ParticleChunk> m_chunkTable;
    // Kernel constants, rebuilt by recreateKernel.
    double m_kernelRadiusFactor = 2.0;
    float m_invSupportRadius = 0.0f;
    Math::simd_float4 m_invSupportRadius4;
    float m_kernelNorm = 0.0f;
    Math::simd_float4 m_kernelNorm4;
};

} // namespace Merix::Core
