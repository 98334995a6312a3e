#pragma once

#include "core/keyframes/color_mapper.h"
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
    Q_PROPERTY(ParticleColoring coloring READ coloring WRITE setColoring)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)

public:
    /// What the boundary particles are coloured by. Key names are stored in scene files.
    enum ParticleColoring : std::int32_t {
        None = 0,
        NumberDensityBased = 1,
        MassContributionBased = 2,
        MemoryLocationBased = 3,
        VelocityBased = 4,
        ThermalBoundaryTypeBased = 5,
        WettingFilmBased = 6,
        RigidNeighborhoodBased = 7,
    };
    Q_ENUM(ParticleColoring)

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

    // Particle colouring (particle_rigid_coloring.cpp): a ramp of three keys; every change runs onColoringChanged.
    ParticleColoring coloring() const { return m_coloring; }
    /// A new colouring runs the colouring update.
    void setColoring(ParticleColoring coloring);
    bool automaticRange() const { return m_automaticRange; }
    /// Switching the automatic range off makes the three ranges editable.
    void setAutomaticRange(bool automatic);
    double minColoringRange() const { return m_colorMapper.m_keys[0].m_value; }
    void setMinColoringRange(double value) { setKeyValue(0, value); }
    double midColoringRange() const { return m_colorMapper.m_keys[1].m_value; }
    void setMidColoringRange(double value) { setKeyValue(1, value); }
    double maxColoringRange() const { return m_colorMapper.m_keys[2].m_value; }
    void setMaxColoringRange(double value) { setKeyValue(2, value); }
    Color32 minRangeColor() const { return m_colorMapper.m_keys[0].m_color; }
    void setMinRangeColor(const Color32& color) { setKeyColor(0, color); }
    Color32 midRangeColor() const { return m_colorMapper.m_keys[1].m_color; }
    void setMidRangeColor(const Color32& color) { setKeyColor(1, color); }
    Color32 maxRangeColor() const { return m_colorMapper.m_keys[2].m_color; }
    void setMaxRangeColor(const Color32& color) { setKeyColor(2, color); }
    double coloringExponent() const { return m_colorMapper.m_exponent; }
    void setColoringExponent(double exponent);
    const ColorMapper& colorMapper() const { return m_colorMapper; }
    /// Statistics marked changed and the particle colours marked for recomputing.
    virtual void onColoringChanged();
    /// The particle colours must be recomputed before they are shown.
    bool coloringOutdated() const { return m_coloringOutdated; }

protected:
    std::vector<std::unique_ptr<UniformRigidSampling>> m_samplings;
    double m_spacing = 0.05;
    /// The boundary sampling must be regenerated before its next use.
    bool m_particleSamplingDirty = true;
    std::int32_t m_postprocessingColliderUseCount = 0;
    std::uint32_t m_colliderMask = kSimulationColliderMask;
    std::int32_t m_colliderRequirementCount = 0;

private:
    void setKeyValue(std::size_t key, double value);
    void setKeyColor(std::size_t key, const Color32& color);

    ParticleColoring m_coloring = None;
    bool m_automaticRange = true;
    ColorMapper m_colorMapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    bool m_coloringOutdated = true;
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
