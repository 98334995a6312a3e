#pragma once

#include "core/objects/connections.h"
#include "core/solids/particle_rigid.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class RigidResamplingListener;
class SimulationDomainBoundary;

/// A solid of the SPH liquids: takes its particle spacing from an SPH solver, offers its triangle mesh to
/// sources and takes air. Its boundary particles are sampled into cells; colliders listen to the resampling.
class SphRigid : public ParticleRigid
{
    Q_OBJECT
    Q_PROPERTY(
        ParticleSamplingMethod particleSamplingMethod READ particleSamplingMethod WRITE setParticleSamplingMethod)
    Q_PROPERTY(bool allowLazySampling READ allowLazySampling WRITE setAllowLazySampling)
    Q_PROPERTY(double filmMax READ filmMax WRITE setFilmMax)
    Q_PROPERTY(bool hasMeshColoring READ hasMeshColoring WRITE setHasMeshColoring)
    Q_PROPERTY(bool useMomentumWallFunction READ useMomentumWallFunction WRITE setUseMomentumWallFunction)
    Q_PROPERTY(bool useThermalWallFunction READ useThermalWallFunction WRITE setUseThermalWallFunction)

public:
    enum ParticleSamplingMethod : std::int32_t { Mesh_Thinned = 0, Mesh_Independent = 1 };
    Q_ENUM(ParticleSamplingMethod)
    /// Values of the thermal boundary type that exchange heat.
    static constexpr std::int32_t kConstantTemperature = 4;
    static constexpr std::int32_t kConstantHeatflux = 5;

    /// The solid's own mesh indexed in its sampling space; the voxel trees of surface sampling ask it which cells
    /// lie near the mesh. Defined in sampling_mesh_bvh.h.
    class SamplingMeshBVH;

    explicit SphRigid(PluginFactory* factory = nullptr);
    ~SphRigid() override;

    /// "ParticleSpacing" input.
    ParticleSpacingSlot::Input& particleSpacingInputSlot() { return m_particleSpacingInput; }
    TriangleMeshSlot::Output& triangleMeshOutputSlot() { return m_triangleMeshOutput; }

    // The receiving side, until the air exchange arrives: no emission into it.
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet&, bool) override { return { 0, 0 }; }

    // Neutral answers until the concrete shapes, the mesh colouring and the world-space update arrive: no
    // volume, no collision shape, no mesh of its own, no mesh colouring, no particles to move.
    double volume() const override { return 0.0; }
    BulletPointers computeBulletCollisionShape() override { return {}; }
    bool createMeshForGeometry() override { return false; }
    bool enableMeshColoring() const override { return false; }
    void updateMeshColoringState() override { }
    void updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&) override { }
    /// A heat-exchanging boundary type on an active solid that is not used as virtual fluid particles.
    bool thermodynamicsActive() const override;
    bool thermallyInteractsWithOtherObjects() const override { return thermodynamicsActive(); }
    AirSlot::Input& airInputSlot() { return m_airInput; }

    std::int32_t thermodynamicSystemType() const { return m_thermodynamicSystemType; }
    void setThermodynamicSystemType(std::int32_t type) { m_thermodynamicSystemType = type; }
    bool useAsVirtualFluidParticles() const { return m_useAsVirtualFluidParticles; }
    // Wall functions of the liquids next to the solid.
    /// The log-law constant E of the solid's wall (9.8 for a smooth wall).
    double wallFunctionRoughnessFactor() const { return m_wallFunctionRoughnessFactor; }
    void setWallFunctionRoughnessFactor(double value) { m_wallFunctionRoughnessFactor = value; }
    bool useMomentumWallFunction() const { return m_useMomentumWallFunction; }
    /// A change is stored, then announced with useWallFunctionChanged.
    void setUseMomentumWallFunction(bool on);
    bool useThermalWallFunction() const { return m_useThermalWallFunction; }
    void setUseThermalWallFunction(bool on);
    /// Raised when the placement changed while the scene defers moving the boundary particles to world space;
    /// the next synchronisation runs the deferred update.
    bool hasPendingWorldSpaceParticleUpdate() const { return m_pendingWorldSpaceParticleUpdate; }
    void setPendingWorldSpaceParticleUpdate(bool pending) { m_pendingWorldSpaceParticleUpdate = pending; }
    void setUseAsVirtualFluidParticles(bool use) { m_useAsVirtualFluidParticles = use; }
    /// The solid drives the fluid next to it: fluid particles touching its boundary particles take its velocity in
    /// the first density pass of a step (the backplane of an area source).
    bool drivesNearbyFluidParticles() const { return m_drivesNearbyFluidParticles; }
    void setDrivesNearbyFluidParticles(bool drives) { m_drivesNearbyFluidParticles = drives; }
    /// The velocity a driving solid gives a fluid particle at `position`; zero here.
    virtual Math::vec3f getScriptedVelocityForNearbyFluidParticles(const Math::vec3f& position) const;

    // Sampling.
    ParticleSamplingMethod particleSamplingMethod() const { return m_particleSamplingMethod; }
    void setParticleSamplingMethod(ParticleSamplingMethod method);
    bool allowLazySampling() const { return m_allowLazySampling; }
    void setAllowLazySampling(bool allow) { m_allowLazySampling = allow; }
    /// Maximum wetting film per particle; non-zero (NaN included) means the solid carries a film.
    double filmMax() const { return m_filmMax; }
    void setFilmMax(double filmMax) { m_filmMax = filmMax; }
    /// Whether the solid's surface shows the colours of its boundary particles.
    bool hasMeshColoring() const { return m_hasMeshColoring; }
    /// Stores the flag and marks the mesh colouring for updating.
    void setHasMeshColoring(bool on)
    {
        m_hasMeshColoring = on;
        m_meshColoringOutdated = true;
    }
    bool meshColoringOutdated() const { return m_meshColoringOutdated; }
    /// No heat exchange and no film.
    virtual bool rigidTypeSupportsLazySampling() const;
    bool checkResamplingListenerLazySupport() const;
    /// Lazy sampling allowed, mesh-independent sampling, every listener and the solid type supporting it, and
    /// no user of the particle normals.
    bool usesLazySampling() const override;

    /// Listeners are not owned; adding one twice stores it twice, removing drops every copy.
    void addResamplingListener(RigidResamplingListener* listener) { m_resamplingListeners.push_back(listener); }
    void removeResamplingListener(RigidResamplingListener* listener);
    const std::vector<RigidResamplingListener*>& resamplingListeners() const { return m_resamplingListeners; }
    /// Generates the boundary particles when a regeneration is pending or forced, then tells the listeners.
    /// The generation itself arrives with the sampling; until then only the bookkeeping runs.
    virtual void regenerateParticles(bool force);
    /// Adds a cell to a level (level 0 by default) and returns it.
    RigidParticleSubsampling* createSubsampling(std::size_t level = 0);
    // Lazy sampling by the colliders.
    /// The smallest relevance metric the resampling listeners give the cell; 1 (never relevant) without one.
    double computeSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const;
    /// Generates the boundary particles of one cell with per-thread scratch; the generation itself arrives with
    /// the sampling, until then the cell only counts as generated.
    virtual void generateBoundarySamplingForSubrigid(
        RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources* resources);
    /// Brings the levels' sets of relevant cells up to date after a collider changed relevance flags.
    virtual void updateRelevantSubsamplingsByCollider() { }
    SamplingMeshBVH& samplingMesh() { return *m_samplingMesh; }
    const SamplingMeshBVH& samplingMesh() const { return *m_samplingMesh; }

    /// Domain boundaries that act on the boundary particles every step; the collider applies the active ones.
    std::vector<SimulationDomainBoundary*> m_dynamicBoundaryDomains;
    /// Boundary particles currently marked deleted by those domains; written by the collider.
    std::uint64_t m_numDomainDeletedParticles = 0;

Q_SIGNALS:
    /// A wall-function switch changed; carries its new value.
    void useWallFunctionChanged(bool on);

protected:
    void notifyResamplingListeners();

private:
    ParticleSpacingSlot::Input m_particleSpacingInput;
    TriangleMeshSlot::Output m_triangleMeshOutput;
    AirSlot::Input m_airInput;
    std::vector<RigidResamplingListener*> m_resamplingListeners;
    std::unique_ptr<SamplingMeshBVH> m_samplingMesh;
    ParticleSamplingMethod m_particleSamplingMethod = Mesh_Independent;
    bool m_allowLazySampling = true;
    double m_filmMax = 0.0;
    bool m_hasMeshColoring = false;
    bool m_meshColoringOutdated = false;
    std::int32_t m_thermodynamicSystemType = 0;
    bool m_useAsVirtualFluidParticles = false;
    bool m_drivesNearbyFluidParticles = false;
    double m_wallFunctionRoughnessFactor = 9.8;
    bool m_useMomentumWallFunction = false;
    bool m_useThermalWallFunction = false;
    bool m_pendingWorldSpaceParticleUpdate = false;
};

/// Whether `solid` takes part in a collider step of `mask`: it requires a collider and its collider mask shares
/// a bit with `mask`.
bool checkRigidColliderMask(const SphRigid* solid, std::uint32_t mask);

} // namespace Merix::Core
