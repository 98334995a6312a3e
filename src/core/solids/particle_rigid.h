#pragma once

#include "core/keyframes/three_key_coloring.h"
#include "core/parallel/parallel_fwd.h"
#include "core/particles/particle_provider.h"
#include "core/particles/particle_receiver.h"
#include "core/particles/particle_renderable.h"
#include "core/solids/rigid.h"
#include "core/utility/error_reporting.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Merix::Core {

class BufferSet;
class RigidParticleSubsampling;
class StatisticRegisterItemBase;
class UniformRigidSampling;

/// Base of the solids represented by boundary particles: owns one sampling per resolution level (level 0
/// always exists, with spacing × 2^L at level L) and answers the particle-provider interface from level 0. It
/// keeps the sampling's dirty flag and time stamps, the counts that decide which colliders take the solid, the
/// display of the boundary particles with their colouring (particle_rigid_coloring.cpp) and the particle
/// normals with the drawn mesh normals (particle_rigid_normals.cpp). Cells, chunks and global indices are the
/// samplings' own; this class forwards to level 0.
class ParticleRigid : public Rigid,
                      public ParticleProvider,
                      public ParticleRenderable,
                      public ParticleReceiver,
                      public ThreeKeyColoring<ParticleRigid>
{
    Q_OBJECT
    Q_PROPERTY(bool showParticles READ showParticles WRITE setShowParticles)
    Q_PROPERTY(bool drawSurfaceNormals READ drawSurfaceNormals WRITE setDrawSurfaceNormals)
    Q_PROPERTY(bool activeParticlesOnly READ activeParticlesOnly WRITE setActiveParticlesOnly)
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
    /// What the boundary particles are coloured by; the key names are scene-file vocabulary. This class colours
    /// "None" (the solid's colour); the SPH solid computes the others, and treats values above 7 as "None".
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
    /// Deletes the components first, so that none outlives the cells it refers to, then the samplings.
    ~ParticleRigid() override;

    // The provider interface, answered by level 0.
    std::size_t getNumParticles() const override;
    std::size_t getNumParticleChunks() const override;
    ParticleChunk getParticleChunk(std::size_t chunkIndex) const override;
    /// With lazy sampling "Could not find subsampling for global particle index!" (std::runtime_error) for an
    /// index no cell holds.
    std::pair<ParticleArray*, std::size_t> getLocalFromGlobalIndex(std::size_t globalIndex) override;
    /// Half the spacing.
    double particleRadius() const override;
    /// False here; the SPH solid decides.
    virtual bool usesLazySampling() const { return false; }

    /// Spacing of level 0, in metres; plain accessors without side effects beyond the levels' kernels.
    virtual double spacing() const { return m_spacing; }
    /// Also rebuilds the levels' kernels.
    virtual void setSpacing(double spacing);

    // Samplings.
    /// The samplings in level order.
    const std::vector<std::unique_ptr<UniformRigidSampling>>& samplings() const { return m_samplings; }
    /// "Invalid level passed to getUniformSamplingForLevel!" (std::runtime_error) beyond the last level.
    UniformRigidSampling* getUniformSamplingForLevel(std::size_t level) const;
    /// Level 0 keeps exactly one cell, reset, as its only active cell.
    void ensureHasSingleSubsampling();
    /// The single cell of level 0; without `force` refused while the solid samples lazily.
    RigidParticleSubsampling* singularSubsampling(bool force) const;
    BufferSet* singularParticles(bool force) const;
    /// Cell `index` of level 0, unchecked.
    RigidParticleSubsampling* getSubsampling(std::size_t index) const;
    /// Called by every new cell at the end of its construction; nothing here.
    virtual void finalizeCreatedSubsampling(RigidParticleSubsampling* cell);
    /// Walks the levels that hold cells (a level serving all levels, or levels 0 to 25) and their cells, in order.
    template <class F>
    void forEachColliderCell(F&& visit) const;

    // Mesh.
    /// createMeshForGeometry(), then meshCreated() when a mesh was built.
    void createMesh();
    /// The shape's mesh; true when one was built.
    virtual bool createMeshForGeometry() = 0;
    /// Applies the flip setting, marks the mesh, the box and, in an initialised scene, the sampling; marks the
    /// collision shape.
    virtual void meshCreated();

    // Sampling state.
    bool isParticleSamplingDirty() const { return m_particleSamplingDirty; }
    /// A raised flag of an initialised solid also stamps the scene sampling time (milliseconds since the epoch)
    /// and makes the scene's collider rebuild its view of the solid's samplings.
    void setDirtyParticleSampling(bool dirty);
    std::uint64_t samplingTimestamp() const { return m_samplingTimestamp; }
    void setSamplingTimestamp(std::uint64_t stamp) { m_samplingTimestamp = stamp; }
    std::uint64_t sceneSamplingTimestamp() const { return m_sceneSamplingTimestamp; }
    void setSceneSamplingTimestamp(std::uint64_t stamp) { m_sceneSamplingTimestamp = stamp; }
    /// A change of an initialised solid also makes the collider rebuild its view of the samplings.
    void setRigidType(RigidType type) override;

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
    /// Users of the particle normals; while there is one the SPH solid keeps normals and samples eagerly.
    std::int32_t particleNormalUserCount() const { return m_particleNormalUserCount; }
    void increaseParticleNormalUserCount() { ++m_particleNormalUserCount; }
    /// Not below 0.
    void decreaseParticleNormalUserCount();
    /// Only dynamic solids widen the default distribution box.
    bool contributesToMPIDefaultAABB() const override;

    /// The boundary particles carry velocities of their own (deforming imported meshes).
    /// The solvers then read boundary velocities from each cell's "Velocity" column instead of the rigid-body
    /// motion.
    bool useParticleVelocities() const { return m_useParticleVelocities; }
    void setUseParticleVelocities(bool on) { m_useParticleVelocities = on; }

    // Integration hooks: the rigid-body worlds move the solid.
    virtual double computeRequiredTimestep(double timestep);
    virtual void prepareForIntegration();
    virtual void integrate(double timestep);
    /// Appends the lists that move the boundary particles to world space.
    virtual void updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues) = 0;
    /// The largest speed the collider measured on the active cells of the levels in use; logged.
    void updateMaxSpeed();
    double maxSpeed() const { return m_maxSpeed; }
    /// Stores a speed the solid measured itself (the own velocities of deforming surfaces) and logs it as
    /// updateMaxSpeed does.
    void setMaxSpeed(double speed);

    // Display of the particles (particle_rigid_coloring.cpp).
    bool showParticles() const { return m_showParticles; }
    virtual void setShowParticles(bool show);
    bool drawSurfaceNormals() const { return m_drawSurfaceNormals; }
    void setDrawSurfaceNormals(bool draw) { m_drawSurfaceNormals = draw; }
    bool activeParticlesOnly() const { return m_activeParticlesOnly; }
    void setActiveParticlesOnly(bool only) { m_activeParticlesOnly = only; }
    ParticleColoring coloring() const { return m_coloring; }
    void setColoring(ParticleColoring mode);
    bool automaticRange() const { return m_setColorMapperRange; }
    void setAutomaticRange(bool automatic);
    void setMinColoringRange(double value) { setColoringKeyValue(0, value); }
    void setMidColoringRange(double value) { setColoringKeyValue(1, value); }
    void setMaxColoringRange(double value) { setColoringKeyValue(2, value); }
    void setMinRangeColor(const Color32& color) { setColoringKeyColor(0, color); }
    void setMidRangeColor(const Color32& color) { setColoringKeyColor(1, color); }
    void setMaxRangeColor(const Color32& color) { setColoringKeyColor(2, color); }
    void setColoringExponent(double exponent);
    /// Marks the statistics and the particle colours.
    virtual void onColoringChanged();
    /// The three range properties are read-only while the range is automatic.
    void updateColorRangePropertyVisibility();
    /// The solid's colour when the particles are shown; nothing otherwise.
    void colorizeParticles() override;
    /// Every particle the provider exposes takes the solid's colour, opaque.
    void colorizeNone();
    /// Whether the mesh takes the particle colours.
    virtual bool enableMeshColoring() const = 0;
    virtual void updateMeshColoringState() = 0;
    /// A changed colour marks the particle colours.
    Constants::ReturnType setColor(const Color32& color) override;
    const ParticleProvider* getRenderingParticleProvider() const override { return this; }
    using ParticleRenderable::getRenderingParticleProvider;
    std::size_t numRenderedParticles() const override { return getNumParticles(); }
    bool allowsParticleEmission() const override { return false; }

    // Particle normals and the drawn mesh normals (particle_rigid_normals.cpp).
    /// "objectSpaceNormal" of every level-0 particle whose local index is at least `first`: the unit normal of
    /// the triangle of the scaled mesh closest to its "objectSpacePosition" within one spacing; a particle
    /// farther away keeps its value. Every visited cell must hold both columns; a missing one is refused
    /// before any normal is written.
    void computeParticleNormals(int first);
    /// The solid's drawables, then with "drawSurfaceNormals" the face-normal and the vertex-normal arrows.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    const LineGeometry& faceNormalLines() const { return m_faceNormalLines; }
    const LineGeometry& vertexNormalLines() const { return m_vertexNormalLines; }

    // Statistics and memory.
    void registerStatistics() override;
    void prepareStatistics() override;
    /// Adds "rigid particles" (level 0), "own neighbors" and "external neighbors" (every cell of the levels in
    /// use).
    Utility::MemoryConsumption memoryConsumption() const override;

    void addProperties() override;
    void addPropertyGroups() override;
    using Rigid::addPropertyGroups;
    /// The eight colour-map properties.
    void addColoringProperties();

protected:
    /// Raises the two flags of the scene's collider that a resampling raises.
    void notifyColliderOfResampling();
    void setColoringKeyValue(std::size_t key, double value);
    void setColoringKeyColor(std::size_t key, const Color32& color);

    std::vector<std::unique_ptr<UniformRigidSampling>> m_samplings;
    double m_spacing = 0.05;
    double m_maxSpeed = 0.0;
    /// The boundary sampling must be regenerated before its next use.
    bool m_particleSamplingDirty = true;
    std::uint64_t m_samplingTimestamp = 1;
    std::uint64_t m_sceneSamplingTimestamp = 0;
    std::int32_t m_particleNormalUserCount = 0;
    std::int32_t m_postprocessingColliderUseCount = 0;
    std::uint32_t m_colliderMask = kSimulationColliderMask;
    std::int32_t m_colliderRequirementCount = 0;
    bool m_useParticleVelocities = false;
    bool m_showParticles = false;
    bool m_drawSurfaceNormals = false;
    bool m_activeParticlesOnly = false;
    ParticleColoring m_coloring = None;

private:
    friend class ThreeKeyColoring<ParticleRigid>;

    LineGeometry m_faceNormalLines;
    LineGeometry m_vertexNormalLines;
    StatisticRegisterItemBase* m_particlesStatistic = nullptr;
    StatisticRegisterItemBase* m_velocityStatistic = nullptr;
};

} // namespace Merix::Core

#include "core/solids/uniform_rigid_sampling.h"

namespace Merix::Core {

inline UniformRigidSampling* ParticleRigid::getUniformSamplingForLevel(std::size_t level) const
{
    if (level >= m_samplings.size())
        throwCritical<std::runtime_error>("Invalid level passed to getUniformSamplingForLevel!");
    return m_samplings[level].get();
}

inline RigidParticleSubsampling* ParticleRigid::singularSubsampling(bool force) const
{
    return m_samplings.front()->singularSubsampling(force);
}

inline double UniformRigidSampling::getSpacing() const
{
    return std::ldexp(m_solid->spacing(), static_cast<int>(m_levelIndex));
}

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
