#pragma once

#include "core/field_interfaces/tensor_field_interface.h"
#include "core/objects/connections.h"
#include "core/solids/particle_rigid.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/storage_item.h"
#include "core/utility/color32.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/lazy_update.h"

#include <QtCore/QString>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class SimulationDomainBoundary;
class OBB;
class BVHCollider;
struct BVHNode;
class EvaporationSolver;
class Air;
class MerixSolver;
class ParticleReceiver;
class ParticleSolver;
class SpacingSourceInterface;
class FileWriteChannel;

/// A solid of the SPH liquids: takes its particle spacing from an SPH solver, offers its triangle mesh to
/// sources and takes air. Its boundary particles are sampled into cells; colliders listen to the resampling.
class SphRigid : public ParticleRigid
{
    Q_OBJECT
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    Q_PROPERTY(double surfaceOffset READ surfaceOffset WRITE setSurfaceOffset)
    Q_PROPERTY(
        ParticleSamplingMethod particleSamplingMethod READ particleSamplingMethod WRITE setParticleSamplingMethod)
    Q_PROPERTY(bool allowLazySampling READ allowLazySampling WRITE setAllowLazySampling)
    Q_PROPERTY(bool allowAdaptiveSampling READ allowAdaptiveSampling WRITE setAllowAdaptiveSampling)
    Q_PROPERTY(double particleGridSize READ particleGridSize WRITE setParticleGridSize)
    Q_PROPERTY(quint64 sceneSamplingTimestamp READ sceneSamplingTimestamp WRITE setSceneSamplingTimestamp)
    Q_PROPERTY(int particleLimit READ particleLimit WRITE setParticleLimit)
    Q_PROPERTY(double collisionMargin READ collisionMargin WRITE setCollisionMargin)
    Q_PROPERTY(bool useMomentumWallFunction READ useMomentumWallFunction WRITE setUseMomentumWallFunction NOTIFY
            useWallFunctionChanged)
    Q_PROPERTY(bool useThermalWallFunction READ useThermalWallFunction WRITE setUseThermalWallFunction NOTIFY
            useWallFunctionChanged)
    Q_PROPERTY(double wallFunctionRoughnessFactor READ wallFunctionRoughnessFactor WRITE setWallFunctionRoughnessFactor)
    Q_PROPERTY(double filmMax READ filmMax WRITE setFilmMax)
    Q_PROPERTY(double filmAbsorptionRate READ filmAbsorptionRate WRITE setFilmAbsorptionRate)
    Q_PROPERTY(Merix::Core::ThermoEnums::ThermodynamicSystemType thermodynamicSystemType READ thermodynamicSystemType
            WRITE setThermodynamicSystemType)
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature)
    Q_PROPERTY(double heatFlux READ heatFlux WRITE setHeatFlux)
    Q_PROPERTY(bool dynamicParticleDeletion READ dynamicParticleDeletion WRITE setDynamicParticleDeletion)
    Q_PROPERTY(bool hasMeshColoring READ hasMeshColoring WRITE setHasMeshColoring)
    Q_PROPERTY(bool trackVolumeScaleMinMax READ trackVolumeScaleMinMax WRITE setTrackVolumeScaleMinMax)

public:
    enum ParticleSamplingMethod : std::int32_t { Mesh_Thinned = 0, Mesh_Independent = 1 };
    Q_ENUM(ParticleSamplingMethod)
    /// The thermal boundary types that exchange heat.
    static constexpr ThermoEnums::ThermodynamicSystemType kConstantTemperature
        = ThermoEnums::ThermodynamicSystemType::ConstantTemperature;
    static constexpr ThermoEnums::ThermodynamicSystemType kConstantHeatflux
        = ThermoEnums::ThermodynamicSystemType::ConstantHeatflux;

    /// The solid's own mesh indexed in its sampling space; the voxel trees of surface sampling ask it which cells
    /// lie near the mesh. Defined in sampling_mesh_bvh.h.
    class SamplingMeshBVH;

    explicit SphRigid(PluginFactory* factory = nullptr);
    ~SphRigid() override;

    // The five slots, in the order the solid registers them.
    TriangleMeshSlot::Output& triangleMeshOutputSlot() { return m_triangleMeshOutput; }
    /// The liquids whose spacing the solid follows.
    ParticleSpacingSlot::Input& particleSpacingInputSlot() { return m_particleSpacingInput; }
    AirSlot::Input& airInputSlot() { return m_airInput; }
    /// One temperature or heat-flux field once the solid is set up.
    TensorFieldSlot::Input& tensorFieldInputSlot() { return m_tensorFieldInput; }
    DeletionDomainSlot::Input& deletionDomainInputSlot() { return m_deletionDomainInput; }

    // Properties and their visibility.
    void addProperties() override;
    void addPropertyGroups() override;
    using ParticleRigid::addPropertyGroups;
    void enableDisableProperties() override;
    /// "adhesion" is shown unless every liquid on "ParticleSpacing" that counts is a main liquid with CSS cohesion.
    void enableDisableAdhesion();
    /// "restitutiveCoefficient" is shown while a snow liquid with the impulse boundary model is connected.
    void enableDisableRestitutiveCoefficient();
    /// Whether a tensor field of `quantity` is connected to "TensorField".
    bool nonuniformThermalBoundaryCondition(TensorFieldEnums::QuantityType quantity) const
    {
        bool found = false;
        m_tensorFieldInput.forEachConnectedObject([&found, quantity](TensorFieldInterface* field) {
            if (field && field->quantityType() == quantity)
                found = true;
        });
        return found;
    }
    /// Whether any field is connected to "TensorField".
    bool nonuniformThermalBoundaryCondition() const { return m_tensorFieldInput.size() > 0; }

    // Spacing, coupled to the connected liquids.
    /// Also sets the sampling grid (a quarter of the spacing), the collision margin (a fifth) and the kernels, and
    /// announces the change. A value that is not finite and positive is refused with a warning.
    void setSpacing(double spacing) override;
    /// The smallest spacing of the connected liquids, halved for a liquid without a boundary gap.
    void setSpacingToMinConnectedFluidSpacing();
    void notifyFluidSpacingChanged(double);
    /// 1 + round(log2(largest / smallest liquid spacing)), in [1, 3].
    unsigned int getNumConnectedSolverLevels() const;
    double surfaceOffset() const { return m_surfaceOffset; }
    /// In fractions of the spacing; a change rebuilds the mesh. Shapes that ignore the offset keep it at 0.
    virtual void setSurfaceOffset(double offset);
    double particleGridSize() const { return m_particleGridSize; }
    double inverseParticleGridSize() const { return m_inverseParticleGridSize; }
    /// Stores the grid size and its reciprocal and marks the sampling.
    void setParticleGridSize(double size);
    double collisionMargin() const { return m_collisionMargin; }
    /// Always marks the collision shape.
    void setCollisionMargin(double margin);
    std::int32_t particleLimit() const { return m_particleLimit; }
    void setParticleLimit(std::int32_t limit) { m_particleLimit = limit; }
    bool allowAdaptiveSampling() const { return m_allowAdaptiveSampling; }
    /// Marks the sampling dirty when the change switches adaptive sampling on or off.
    void setAllowAdaptiveSampling(bool allow);
    bool checkResamplingListenerAdaptiveSupport() const;
    /// Adaptive sampling allowed, no heat-exchanging boundary type, more than one connected liquid level, every
    /// listener supporting it and dynamic sampling in force.
    bool usesAdaptiveSampling() const;
    bool dynamicParticleDeletion() const { return m_dynamicParticleDeletion; }
    void setDynamicParticleDeletion(bool on);
    bool trackVolumeScaleMinMax() const { return m_trackVolumeScaleMinMax; }
    void setTrackVolumeScaleMinMax(bool on) { m_trackVolumeScaleMinMax = on; }
    double filmAbsorptionRate() const { return m_filmAbsorptionRate; }
    /// Ignores the current value, negative values and NaN; a magnitude below 2.220446049250313e-15 is stored as 0.
    void setFilmAbsorptionRate(double rate);

    // Thermal boundary, held by the thermo component.
    ThermoSolverRigid* thermoSolver() const { return m_thermoSolver.get(); }
    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const
    {
        return m_thermoSolver->thermodynamicSystemType();
    }
    /// Hands the type to the thermal component ("Isolated" and "Closed" are refused there), resamples when the
    /// sampling mode changed and keeps exactly one particle-normal user while the type is "ConstantHeatflux".
    /// The current type again changes nothing (sph_rigid_thermal.cpp).
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type);
    /// Whether heat passes between the solid and `solver`: both take part in heat exchange.
    bool thermallyInteracting(const ParticleReceiver* solver) const;
    /// Fills the column of the current type from the point cloud on "TensorField" at the base cell's world
    /// positions, then keeps the values as static data. Fails with a critical message and std::runtime_error
    /// when the type has no quantity, no point cloud of it is connected, or its column is missing or off.
    virtual void importTensorFields();
    /// A new cell of a simulation level gets the thermal columns, disabled.
    void finalizeCreatedSubsampling(RigidParticleSubsampling* cell) override;
    double temperature() const;
    void setTemperature(double value);
    double heatFlux() const;
    void setHeatFlux(double value);

    // Life cycle.
    /// After the base's: the 18 items of the sampling timings, the film volume, the volume-scale extrema and the
    /// energies, each under the quantity name " " (sph_rigid_frame_data.cpp).
    void registerStatistics() override;
    /// The milliseconds of the last whole-level surface sampling ("Extract Surface Cell"); nothing before the
    /// statistics are registered.
    void logSurfaceExtractionTime(double milliseconds)
    {
        if (m_extractSurfaceCellStatistic)
            m_extractSurfaceCellStatistic->logFloat(static_cast<float>(milliseconds));
    }
    bool initInstance(Constants::InitMode mode) override;
    void prepareForSimulation() override;
    /// A changed state of a solid in a scene makes the collider look at its samplings again.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// Not while inactive or used as virtual fluid particles.
    bool shouldBeInPhysicsWorld() const override;
    /// The solid itself while it tracks its volume-scale extrema, else none.
    Object* getAssociatedMpiWorkerObject() override;
    void meshCreated() override;
    /// The collider keeps no neighbour lists among the solid's own boundary particles.
    bool storeSelfNeighbors() const { return false; }

    // A solid accepts no emitted particles.
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet&, bool) override { return { 0, 0 }; }

    // Neutral answers until the concrete shapes arrive: no volume, no collision shape, no mesh of its own.
    double volume() const override { return 0.0; }
    BulletPointers computeBulletCollisionShape() override { return {}; }
    bool createMeshForGeometry() override { return false; }
    /// One operation list per level that moves the boundary particles of its chunks to world space.
    void updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues) override;
    /// Spacing³, or spacing² and spacing for a two- and a one-dimensional first liquid.
    double particleVolume() const override;
    /// The dimension of the first connected liquid (3 without one).
    unsigned firstFluidDimension() const;
    /// The volume times the density, doubled for a first liquid without a boundary gap.
    float referenceParticleMass() const;
    /// Rebuilds every level's kernel constants.
    void recreateKernel();
    double computeRequiredTimestep(double timestep) override;
    void prepareForIntegration() override;
    void integrate(double timestep) override;
    Constants::ReturnType setPivot(const Math::vec3d& pivot) override;
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// Rebuilds the moving deletion domains the collider applies every step.
    void updateDynamicBoundaryDomains();
    /// Switches the film-mass state with "filmMax".
    void updateMassBuffers();
    bool filmMassBuffersEnabled() const { return m_filmMassBuffersEnabled; }

    // Wetting film (sph_rigid_film.cpp).
    /// The film step: with an evaporating main liquid on "ParticleSpacing", marks the boundary particles next to
    /// its particles wet and lets the film of dry ones inside its air objects evaporate; then logs the film
    /// volume. Nothing while "filmMax" is 0. Fails with a critical message and std::runtime_error when the
    /// scene's collider holds no node for the solid.
    void integrateFilm(double timestep);
    /// The active air objects on "Air", in connection order (each refreshes its transform first).
    std::vector<Air*> getActiveAndUpdatedAirObjects() override;
    /// The first main liquid on "ParticleSpacing" that is not inactive and evaporates, or null.
    MerixSolver* evaporatingLiquid() const;
    /// Whether the warning that neither liquid nor film is left has been given since the last preparation.
    bool filmWarningGiven() const { return m_filmWarningGiven; }

private:
    /// The wet test: "HasFluidNeighbors" of every boundary particle below `node` of the collider's tree.
    void markWetParticles(BVHCollider& collider, const BVHNode& node);
    /// The evaporation of the dry particles' film into the first active air object holding each; returns how
    /// many particles lost film.
    std::uint64_t evaporateFilm(const std::vector<ParticleChunk>& chunks, const EvaporationSolver& evaporation,
        double area, double temperature);
    /// The film masses of the chunks summed in single precision (kg).
    static float sumFilmMasses(const std::vector<ParticleChunk>& chunks);

public:
    /// A domain that neither moves relative to the solid nor has keyframes acts once, at sampling.
    bool isStaticDomain(const SimulationDomainBoundary* domain) const;
    /// A heat-exchanging boundary type on an active solid that is not used as virtual fluid particles.
    bool thermodynamicsActive() const override;
    bool thermallyInteractsWithOtherObjects() const override { return thermodynamicsActive(); }
    bool useAsVirtualFluidParticles() const { return m_useAsVirtualFluidParticles; }
    /// A wall sampled as one layer that the liquids see backed by a second layer behind it (a "Box", whose walls'
    /// normals follow from its scale): the liquids count its particles with the lattice volume of a flat layer.
    bool backsWallWithVirtualLayer() const { return m_backsWallWithVirtualLayer; }
    // Wall functions of the liquids next to the solid.
    /// The log-law constant E of the solid's wall (9.8 for a smooth wall).
    double wallFunctionRoughnessFactor() const { return m_wallFunctionRoughnessFactor; }
    void setWallFunctionRoughnessFactor(double value)
    {
        if (value != m_wallFunctionRoughnessFactor)
            m_wallFunctionRoughnessFactor = value;
    }
    bool useMomentumWallFunction() const { return m_useMomentumWallFunction; }
    /// A change is stored, then announced with useWallFunctionChanged.
    void setUseMomentumWallFunction(bool on);
    bool useThermalWallFunction() const { return m_useThermalWallFunction; }
    void setUseThermalWallFunction(bool on);
    /// Raised when the placement changed while the scene defers moving the boundary particles to world space;
    /// the next synchronisation runs the deferred update.
    bool hasPendingWorldSpaceParticleUpdate() const { return m_pendingWorldSpaceParticleUpdate; }
    void setPendingWorldSpaceParticleUpdate(bool pending) { m_pendingWorldSpaceParticleUpdate = pending; }
    /// A solid used as virtual fluid particles becomes scripted, unlisted and without viscosity and adhesion; turning
    /// it off lists it again and restores nothing else.
    void setUseAsVirtualFluidParticles(bool use);
    /// The solid drives the fluid next to it: fluid particles touching its boundary particles take its velocity in
    /// the first density pass of a step (the backplane of an area source).
    bool drivesNearbyFluidParticles() const { return m_drivesNearbyFluidParticles; }
    void setDrivesNearbyFluidParticles(bool drives) { m_drivesNearbyFluidParticles = drives; }
    /// The velocity a driving solid gives a fluid particle at `position`; zero here.
    virtual Math::vec3f getScriptedVelocityForNearbyFluidParticles(const Math::vec3f& position) const;

    // Sampling.
    ParticleSamplingMethod particleSamplingMethod() const { return m_particleSamplingMethod; }
    void setParticleSamplingMethod(ParticleSamplingMethod method);
    /// Stores the method without marking the sampling dirty (a shape's own generation picks its method).
    void setParticleSamplingMethodSilently(ParticleSamplingMethod method) { m_particleSamplingMethod = method; }
    bool allowLazySampling() const { return m_allowLazySampling; }
    /// Refreshes the editable properties; marks the sampling dirty when the change switches the sampling mode.
    void setAllowLazySampling(bool allow);
    /// Maximum wetting film per particle; non-zero means the solid carries a film.
    double filmMax() const { return m_filmMax; }
    /// Ignores the current value, negative values and NaN; a magnitude below 2.220446049250313e-15 is stored as
    /// 0. A film rules dynamic sampling out: the sampling-type guard resamples when the mode changed. The film
    /// statistic follows in every case.
    void setFilmMax(double filmMax);
    /// Whether the solid's surface shows the colours of its boundary particles.
    bool hasMeshColoring() const { return m_hasMeshColoring; }
    /// Stores the flag and marks the mesh colouring for updating.
    void setHasMeshColoring(bool on)
    {
        m_hasMeshColoring = on;
        m_meshColoringOutdated = true;
        updateMeshColoringState();
    }
    bool meshColoringOutdated() const { return m_meshColoringOutdated; }
    /// No heat exchange, no film and no user of the particle normals.
    virtual bool rigidTypeSupportsLazySampling() const;
    bool checkResamplingListenerLazySupport() const;
    /// Lazy sampling allowed, mesh-independent sampling, every listener and the solid type supporting it.
    bool usesLazySampling() const override;
    /// Captures whether the solid samples dynamically and adaptively; calling the result after a change of state
    /// marks the sampling dirty and refreshes the editable properties when either answer changed. Empty for a
    /// solid that is not initialised (nothing to resample yet).
    std::function<void()> createSamplingTypeChangedGuard();

    // Users of the boundary particles' object-space normals ("objectSpaceNormal" of the base cell), counted in
    // particleNormalUserCount(). While there is one the solid samples eagerly; a change of the sampling mode
    // marks the sampling dirty.
    /// The first user computes the normals at once unless a resampling is pending (which computes them).
    void registerParticleNormalUser();
    /// The last user removes the normals (released while views pin them: users leave from slot clean-ups); without
    /// users nothing happens.
    void unregisterParticleNormalUser();
    /// While there are users: adds "objectSpaceNormal" to the base cell when it has none, then recomputes it.
    void updateParticleNormals();

    /// Gives the solid its state in the particle rigid-body world, owned by its components.
    void addParticleRigidBodyPhysicsObject();
    /// Destroys every such state among the components, keeping the others in order.
    void removeParticleRigidBodyPhysicsObject();
    /// A dynamic solid of the particle rigid-body world: gives each of its generated simulation cells its contact
    /// columns (as the world's first step would), so that a frame can fill them; false for any other solid and for
    /// one not sampled yet (a scene just opened, or a dynamic sampling whose cells are sampled by the first step).
    bool ensureContactColumns();
    /// Called by the particle rigid-body world at each step's start, where the solid has its body and the step has
    /// sampled its cells: the contact kinds of the frame loaded before the solid was sampled (a scene opened again)
    /// fill its contact columns in the first step after the load, so that it decides its contacts as the run that
    /// saved the frame did.
    void takePendingContactKinds();
    /// Active, dynamic and moved by the particle rigid-body world (a ParticleRigidBodyObject component): the
    /// solid's cells keep the liquids near them in stored lists.
    bool storeExternalNeighbors() const;
    /// The linear index (i_z·ny + i_y)·nx + i_x of the sampling-grid cell holding the object-space point `p`; a
    /// coordinate below the grid's origin or NaN gives cell 0 on its axis, one beyond 2^64 the last.
    std::uint64_t computePositionIndex(const Math::vec3f& p) const;
    /// The sampling grid: its origin and the cells along x and y; set by the sampling.
    void setSamplingGrid(const Math::vec3f& origin, std::uint64_t nx, std::uint64_t ny)
    {
        m_samplingGridOrigin = origin;
        m_samplingGridCells[0] = nx;
        m_samplingGridCells[1] = ny;
    }
    /// Recomputes the vertex normals of the solid's mesh and tells the host that the scene changed.
    void recomputeNormalVectors();
    /// The best-fitting oriented box of the world-space mesh vertices, each transformed by `m` (and divided by
    /// its fourth component), of the solids on `slot` that are not used as virtual fluid particles.
    static OBB computeOBB(const TriangleMeshSlot::Input& slot, const Math::matrix44d& m);

    /// Listeners are not owned; adding one twice stores it twice, removing drops every copy. Both mark the
    /// sampling dirty when the change switches the sampling mode.
    void addResamplingListener(RigidResamplingListener* listener);
    void removeResamplingListener(RigidResamplingListener* listener);
    const std::vector<RigidResamplingListener*>& resamplingListeners() const { return m_resamplingListeners; }
    /// Clears the film-column state, updates the particle normals, then tells every listener in order.
    void invokeResamplingListeners();
    /// Adds a cell to a level (level 0 by default) and returns it.
    RigidParticleSubsampling* createSubsampling(std::size_t level = 0);

    // The sampling driver (sph_rigid_sampling.cpp).
    /// Regenerates the boundary particles when the sampling is dirty: levels, cache, particle limit, one of the
    /// generation paths, time stamp, save and the listeners; the MPI synchronisation runs at the end in every
    /// case. True when a new sampling was generated here. The new sampling takes "sceneSamplingTimestamp" with
    /// `takeSceneTimestamp`, else the clock (and marks the scene's sampling unsaved). A failed limit check or
    /// generation is logged and leaves the sampling dirty; it returns false unless the executable settings ask
    /// for errors to reach the caller.
    bool regenerateParticles(bool takeSceneTimestamp);
    /// Chooses and runs a generation path, timed as "Sample Boundary": the whole base level, the empty cells of
    /// dynamic sampling, or the thinned mesh sampling. A mesh without triangles gives no particles.
    virtual void generateBoundaryParticles();
    /// The whole base level into the single cell, then the whole-solid post-processing; the mesh tree is
    /// released afterwards.
    void generateBoundaryParticles_Grid();
    /// The empty cells of every level; the mesh tree is kept for the cells sampled later.
    void generateBoundaryParticles_Lazy();
    /// Loads or samples one cell on demand; called concurrently for different cells, each with its own resources.
    /// A failure is logged and leaves the cell generated without particles.
    void generateBoundarySamplingForSubrigid(
        RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources);
    /// Samples one cell through its level.
    virtual void generateBoundarySamplingForSubrigidImpl(
        RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources);
    /// Finishes a whole-solid generation or load: mass, world positions, the single cell's region (the box of its
    /// object-space positions), with `assignIds` "ID" i := i, film columns, thermal columns, normals of `level`
    /// and the changed flags of the mesh sensors that colour the mesh.
    void postProcessParticleGeneration(bool assignIds, int level);
    /// Removes the particles before a new sampling: the domain-deleted count, the collider's entries and, without
    /// dynamic sampling, the single cell's particles.
    virtual void clearSphParticles();
    /// Throws a ParticleLimitException (logged) when the particles estimated from the scaled surface area exceed
    /// "particleLimit" million; a non-finite estimate exceeds every limit.
    void checkSamplingMemoryRequirements() const;
    /// The estimate of that check: scaled area / spacing², saturated to the unsigned 64-bit range, NaN at the top.
    std::uint64_t estimateNumSampledParticles() const;
    /// "particleLimit" million in particles; a negative limit admits nothing, as a limit of 0 does.
    std::uint64_t particleLimitInParticles() const;
    /// Throws a ParticleLimitException (logged) when the solids of `solids` whose sampling is dirty and not lazy
    /// would together sample more boundary particles than the largest particle limit among them: each solid
    /// passes its own check, yet twenty thousand boxes took every byte of the host. Estimated from the scaled
    /// surface areas, before anything is sampled.
    static void checkCombinedSamplingMemoryRequirements(
        const std::vector<SphRigid*>& solids, const std::function<bool(const SphRigid*)>& selected);
    /// Why no run may start with the solid as it is set (a solid that cannot have a surface), in words that name it
    /// and what to set; empty when a run may. Asked by the scene handler before every run.
    virtual QString runRefusal() const { return {}; }
    /// "noBoundaryGap" of the first SPH liquid on "ParticleSpacing"; false without one.
    bool noBoundaryGap() const;
    /// After the base's: a clean sampling's time stamp becomes "sceneSamplingTimestamp", which the saved scene
    /// carries.
    void onSaveSceneCallback() override;
    // The sampling cache ("<name>.mxsampling", sph_rigid_sampling_cache.cpp) and the per-cell extension data
    // files ("mxrigext", sph_rigid_extension_data.cpp). The cache holds the sampling of the particle timestamp it
    // names: whole (version 1) or, with dynamic sampling, a table of cell records with one data block per saved
    // cell (version 2). Files that replace saved ones are written beside them and renamed into place.
    /// Whether a new sampling is written to the sampling cache; true here.
    virtual bool serializeParticleSamplingToDisk() const { return true; }
    /// The absolute UTF-8 path of the sampling cache; empty while the solid has no cache directory.
    std::string getParticleSamplingFileName() const;
    /// The absolute UTF-8 path of the static extension data file (the thermal boundary values).
    std::string getStaticBuffersFileName() const;
    /// Writes the cache unless it holds the current sampling in the current form (or `force`); with dynamic
    /// sampling then appends the cells not saved yet. A failed write keeps the old file and throws
    /// std::runtime_error (logged).
    void saveParticleSampling(bool force);
    /// As above, every byte going through `channel`.
    void saveParticleSampling(bool force, FileWriteChannel& channel);
    /// With dynamic sampling: makes sure every generated active cell of a simulation level is in the cache; writes a
    /// sampling that was made outside a run first. Nothing while the cache may not be written.
    void ensureBaseSamplingIsSaved();
    /// Whether the sampling cache may be written now: while the solid's scene simulates (a run or its single steps),
    /// whose file the cache is, and always for a solid outside a scene. A sampling made outside a run (a frame load,
    /// an export, a rendering, a post-processing pass, a query of the exportable names) stays in memory and is
    /// written when the next run saves a frame: the readers of stored frames leave the run's files as it wrote them.
    bool maySaveParticleSampling() const;
    /// Appends the data blocks of the generated cells without one to the dynamic cache, then points their
    /// records at them: a cut at any byte leaves each cell either unsaved or saved whole.
    void serializeUnsavedSubsamplingsToDisk();
    void serializeUnsavedSubsamplingsToDisk(FileWriteChannel& channel);
    /// Restores the sampling from the cache when the file matches "sceneSamplingTimestamp" and the current
    /// form; a damaged table or a short file does not match (sph_rigid_sampling.cpp, beside the regeneration).
    bool loadParticleSampling();
    /// Runs loadParticleSampling() once after an initialisation in mode 1 (loaded, duplicated or imported).
    virtual bool tryToLoadParticleSamplingFromDisk();
    /// Restores one cell of the base level from its data block; false (and the cell is sampled) when the block
    /// is not saved, lies outside the file or is refused by the stream reader. Safe for different cells at once.
    bool loadBoundarySamplingForSubrigidFromDisk(RigidParticleSubsampling* cell);
    /// Writes the columns whose flags hold every bit of `flagMask` of the generated active cells to `path`, one
    /// entry per cell; no such cell, no file. Throws std::runtime_error when the file cannot be made and
    /// std::ios_base::failure when writing fails (both logged); the old file then stays.
    void serializeSubsamplingExtensionToDisk(const std::string& path, unsigned int flagMask, bool forceIdSerialization);
    void serializeSubsamplingExtensionToDisk(
        const std::string& path, unsigned int flagMask, bool forceIdSerialization, FileWriteChannel& channel);
    /// Reads an extension data file into the cells by cell index and particle "ID". `callback` hears once per
    /// cell whether it was loaded (true, possibly from worker threads with dynamic sampling) or got no data and
    /// had its selected columns reset (false, on the calling thread). A damaged file loads nothing.
    bool loadSubsamplingExtensionFromDisk(
        const std::string& path, unsigned int flagMask,
        const std::function<void(RigidParticleSubsampling&, bool)>& callback = [](RigidParticleSubsampling&, bool) {});
    /// Reads the static thermal boundary values (flag 128), else the "temperature" values of the current frame's
    /// extension data, which are then kept as static values; true when values were loaded.
    bool loadStaticThermalBoundary();
    /// Writes the static thermal boundary values while a heat-exchanging type, a connected field, a clean
    /// sampling, an active solid and caching allow it.
    void saveStaticThermalBoundary();

    // Lazy sampling by the colliders.
    /// The smallest relevance metric the resampling listeners give the cell; 9999999 without one.
    double computeSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
    {
        double metric = 9999999.0;
        for (const RigidResamplingListener* listener : m_resamplingListeners)
            metric = std::min(metric, listener->getSamplingRelevanceMetric(cell));
        return metric;
    }
    /// Re-rates every cell of every level with the listeners and lists the active cells again; then, unless the
    /// scene defers it, moves the particles to world space.
    void updateRelevantSubsamplings();
    /// With dynamic sampling, every level lists its relevant cells that hold particles again (after a collider
    /// changed relevance flags).
    virtual void updateRelevantSubsamplingsByCollider();
    SamplingMeshBVH& samplingMesh() { return *m_samplingMesh; }
    const SamplingMeshBVH& samplingMesh() const { return *m_samplingMesh; }
    /// Whether the solid samples its triangle mesh (analytic shapes may not); true here.
    virtual bool useMeshSampling() const { return true; }
    /// f = spacing / (spacing clamped into [0.001, 10] for mesh sampling): sampling-scale positions times f are
    /// object-space positions. 1 until the sampling resources are set up.
    double samplingScaleFactor() const { return m_samplingScaleFactor; }
    /// f, the tree over the mesh scaled by scale / f, the sampling box (the tree's box grown by the conditioned
    /// spacing plus 1e-6) and every level's lattice.
    void setupSamplingResources();
    /// Whether a static deletion domain recorded for the solid holds the object-space point; false while none is
    /// recorded.
    bool isClippedByStaticBoundaryDomain(const Math::vec3f& objectSpacePoint) const;
    /// Whether the solid samples only the plane of a two-dimensional first liquid, as decided by the last
    /// `updateSampledPlane`.
    bool samplesLiquidPlane() const { return m_samplesLiquidPlane; }
    /// Takes the first liquid's dimension for the next sampling: a two-dimensional liquid lives in the plane
    /// z = 0 and sees only the solid's particles in it.
    void updateSampledPlane();
    /// Whether the sampling drops a particle at the object-space point: it is clipped by a static deletion domain,
    /// or the solid samples a two-dimensional liquid's plane and the point's world z lies outside
    /// [−3 spacing/4, spacing/4), the one row of the solid's lattice that meets the plane.
    bool dropsBoundaryParticleAt(const Math::vec3f& objectSpacePoint) const;
    /// The deletion domains that stay fixed on the solid and clip its sampling once.
    std::vector<SimulationDomainBoundary*> m_staticBoundaryDomains;

    // Clipping by static deletion domains (sph_rigid_static_domains.cpp).
    /// What the solid remembers of one static domain it clipped with, to tell later whether that clipping still
    /// holds: the domain's id, an observer of its change flag and the placements of the two transform branches
    /// below their common ancestor.
    class StaticDomainInfo
    {
    public:
        /// Registers a cleared observer with the domain's change flag: a fresh record reads as unchanged.
        explicit StaticDomainInfo(SimulationDomainBoundary* domain);
        ~StaticDomainInfo();
        StaticDomainInfo(StaticDomainInfo&&) noexcept = default;
        StaticDomainInfo& operator=(StaticDomainInfo&&) noexcept = default;

        /// True when the domain left the scene, changed a property or its behaviour since the record was made,
        /// stopped clipping `solid`, or moved relative to it since the last snapshot (which then is replaced;
        /// the first call always takes one). A changed property stays reported: the observer is never cleared.
        bool checkIfDomainChanged(SphRigid* solid);

        using BranchPlacements = std::vector<std::pair<Math::vec3d, Math::quatd>>;
        /// Identity only: never dereferenced by the change test, the domain may be gone.
        SimulationDomainBoundary* m_domain;
        std::uint32_t m_domainId;
        std::shared_ptr<DirtyFlag::Observer> m_observer;
        BranchPlacements m_solidBranch;
        BranchPlacements m_domainBranch;
    };
    /// Whether `domain` clips this solid's sampling: it deletes rigid particles, is static for the solid and not
    /// inactive.
    bool isStaticActiveRigidDomain(const SimulationDomainBoundary* domain) const;
    /// Records the static domains anew, before any particle is generated.
    void updateStaticBoundaryDomains();
    /// Whether the recorded clipping is out of date.
    bool checkIfStaticBoundaryDomainsChanged();
    /// Removes the particles with an index of at least `firstIndex` that the sampling drops
    /// (`dropsBoundaryParticleAt`) from the single cell. Every column of the cell follows the positions; the kept
    /// particles keep their order.
    void removeDroppedObjectSpaceParticles(int firstIndex);
    const std::vector<StaticDomainInfo>& staticDomainInfos() const { return m_staticDomainInfos; }

    // Mesh surface sampling (sph_rigid_mesh_sampling.cpp).
    /// Replaces the single cell's particles by the samples of the mesh's triangles.
    void sampleTriangles();
    /// Appends the samples of the mesh's edges and vertices behind the single cell's particles, thinned to one
    /// per cell of the "particleGridSize" grid with `Mesh_Thinned`.
    void sampleVerticesAndEdges();
    /// `total` as the particle count of a set; a count above 2^32 - 1 is refused with std::length_error naming
    /// the solid `solidName`, before anything is sized for it.
    static std::uint32_t checkedMeshSamplingCount(const QString& solidName, std::uint64_t total);

    // Surface area and volume-scale measures (sph_rigid_measures.cpp).
    /// The scaled surface area of the solid's triangle mesh, recomputed on the first read after a new mesh or
    /// a changed scale.
    virtual double getTotalSurfaceArea();
    /// Marks the surface area for recomputing at its next read.
    void setDirtySurfaceArea() { m_LazySurfaceAreaUpdater.setDirty(); }
    /// Recomputes the range of the finite volume scales of the base level's particles inside the collider's
    /// region and logs it: 0 and 0 without particles, the largest float and its negative when none counts.
    void computeMinMaxVolumeScaleFactor();
    double minVolumeScale() const { return m_minVolumeScale; }
    double maxVolumeScale() const { return m_maxVolumeScale; }

    // Sampling across MPI workers (sph_rigid_mpi_sampling.cpp). Only the master (rank 0) samples or loads a solid;
    // all traffic runs as jobs on the MPI world's thread while the calling thread waits.
    /// Called at the end of every regeneration on every worker, for the same solids in the same order: makes the
    /// workers' levels equal to the master's (the particle time stamp; per level the cell records with dynamic
    /// sampling, else the single cell's columns with flag 2 or 128), then a worker prepares or post-processes
    /// them, marks its sampling clean and tells its listeners. A master whose sampling is still dirty fails with
    /// "Trying to synchronize an outdated particle sampling for <name>" (critical message and std::runtime_error)
    /// before sending anything. Nothing happens without distributed computation.
    virtual void mpiSyncParticleSampling();
    /// Fills the cells of [begin, end) (of any solids and levels; the lists may differ between workers and be
    /// empty) so that each cell is generated once in the whole run: the master generates the cells it needs that
    /// nobody generated before, the first worker in rank order to ask for any other one generates it, and the
    /// master forwards its copy to every other requester. Called by every worker at the same point of a step; on
    /// return every listed cell holds its post-processed particles. A request the master cannot place ("Could not
    /// find rigid object id send via MPI!", "Sampling level out of range!", "Sampling id out of range!") and a
    /// failed generation are raised on the calling thread once the exchange is complete: the other workers never
    /// wait for a message that does not come. Nothing happens without distributed computation.
    static void generateSamplingsViaMPI(
        SceneContext* scene, RigidParticleSubsampling** begin, RigidParticleSubsampling** end);
    /// Generates the cells in parallel, one cell per chunk, each thread with its own working memory; the first
    /// error that leaves the loop is returned, not thrown.
    static std::exception_ptr generateCells(const std::vector<RigidParticleSubsampling*>& cells);

    /// The whole surface for an export of the particles (sph_rigid_sampling.cpp). While it lives the solid's sampling
    /// is up to date and, for a solid that samples dynamically, every cell of the simulation level holds its
    /// particles and is listed, also those no liquid comes near; afterwards the listed cells are again the ones the
    /// collider made relevant (the generated cells keep their particles). A failed generation is raised.
    class WholeSurfaceScope
    {
    public:
        explicit WholeSurfaceScope(SphRigid& solid);
        ~WholeSurfaceScope();
        WholeSurfaceScope(const WholeSurfaceScope&) = delete;
        WholeSurfaceScope& operator=(const WholeSurfaceScope&) = delete;

    private:
        SphRigid& m_solid;
        bool m_listedAll = false;
    };

private:
    /// Only the lazy updater calls it.
    void computeTotalSurfaceArea();
    std::vector<StaticDomainInfo> m_staticDomainInfos;
    LazyUpdate m_LazySurfaceAreaUpdater { [this] { computeTotalSurfaceArea(); } };
    double m_totalSurfaceArea = 0.0;
    double m_minVolumeScale = 0.0;
    double m_maxVolumeScale = 0.0;

public:
    // Particle-creation hooks of the surface sampling: called only when hasParticleCreationHooks() answers true,
    // which a class that overrides them answers. A list index is a work item of the whole-level generation.
    virtual bool hasParticleCreationHooks() const { return false; }
    virtual void particleCreationCallbackPreTriangleSampling(std::uint64_t /*numLists*/) { }
    /// From the worker thread that owns the list.
    virtual void particleCreationCallbackTrianglePerThreadResize(std::uint64_t /*list*/, std::uint64_t /*size*/) { }
    /// From the worker thread that owns the list; `meshPosition` in the unscaled mesh frame.
    virtual void particleCreationCallbackTriangle(std::uint64_t /*list*/, std::uint64_t /*indexInList*/,
        std::uint64_t /*triangle*/, const Math::vec3f& /*meshPosition*/)
    { }
    virtual void particleCreationCallbackTriangleCopy(
        std::uint64_t /*list*/, std::uint64_t /*indexInList*/, std::uint32_t /*particle*/)
    { }
    /// Once per mesh sampling, with the mesh's distinct edges (smaller vertex index first, ascending).
    virtual void particleCreationCallbackEdgeList(const std::vector<std::pair<unsigned, unsigned>>& /*edges*/) { }
    /// Per kept edge or vertex particle, concurrently with distinct particle indices. `source` is the vertex index,
    /// or the vertex count plus the edge index; `meshPosition` in the unscaled mesh frame.
    virtual void particleCreationCallbackVertexEdge(
        std::uint32_t /*source*/, const Math::vec3f& /*meshPosition*/, std::uint32_t /*particle*/)
    { }

    // Files of the solid, owned by the node's storage: the per-frame and the static extension data
    // ("<name>_<frame>.mxrigext", "<name>.mxrigext") and the sampling ("<name>.mxsampling") in the manager's
    // directory, and the CSV export per view frame in the object's directory.
    Storage::StorageItem<Storage::ModelFramePathValues>* frameExtensionItem() const { return m_frameExtensionItem; }
    Storage::StorageItem<Storage::NonePathValues>* staticExtensionItem() const { return m_staticExtensionItem; }
    Storage::StorageItem<Storage::NonePathValues>* samplingItem() const { return m_samplingItem; }
    Storage::StorageItem<Storage::ViewFramePathValues>* csvItem() const { return m_csvItem; }

    // Statistics, frame data and export (sph_rigid_frame_data.cpp).
    /// The handles of the registered items, in registration order.
    const std::vector<StatisticRegisterItemBase*>& statisticItems() const { return m_statisticItems; }
    /// The item the film integration logs the film volume to; null before the statistics are registered.
    StatisticRegisterItemBase* filmVolumeStatistic() const { return m_filmVolumeStatistic; }
    /// Without a film ("filmMax" exactly 0) the recorded film volume is cleared; the item stays registered.
    void showHideStatistics();
    /// The base's report and the voxel tree of surface sampling ("mesh bvh").
    Utility::MemoryConsumption memoryConsumption() const override;
    /// After the base's: a clean sampling makes sure its cache is on disk and, with a film on an active solid that
    /// caches data, writes the frame's extension data (flag 16).
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Reads the frame's extension data unless the solid is inactive or has no film, then the base's.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// Nothing outside a scene. Deleting everything with dynamic sampling also drops the cached cells, then the
    /// colours are recomputed and the collider looks at the sampling again.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// The node's list and the sampling cache file.
    void directoriesAndFilesFootprint(QStringList& directories, QStringList& files) const override;
    /// Appends the names of the enabled columns with flag 16 or 128 of the single cell (with dynamic sampling, of
    /// the first cell, whose columns every cell has), in column order.
    void getExportableBufferIds(std::vector<std::string*>& ids) const;
    /// Writes the single cell's exportable columns and its positions ("objectSpacePosition" or "Position") as a
    /// ";"-separated table with a header row to `path`; nothing without the position column. Refused with
    /// dynamic sampling (critical message and std::runtime_error), before anything changes.
    void writeParticlesToCSV(const QString& path, bool objectSpace) const;

private:
    StatisticRegisterItemBase* m_filmVolumeStatistic = nullptr;
    std::vector<StatisticRegisterItemBase*> m_statisticItems;

public:
    // Colouring of the boundary particles (sph_rigid_coloring.cpp).
    /// One pass over every boundary particle by "coloring": the mesh colour becomes the solid's colour; nothing
    /// else without particles; while mesh colouring is on, the connected mesh sensor of the highest priority
    /// (at least 0, the earlier connection on ties) colours instead; otherwise, while the particles or the mesh
    /// are shown, the legend unit and label, the mapper's range (automatic range) and the colours follow the
    /// mode, and the statistics are marked changed.
    void colorizeParticles() override;
    /// Whether the mesh shows the particle colours.
    bool enableMeshColoring() const override { return m_MeshColoringActive; }
    /// Mesh colouring is on with "hasMeshColoring" and a "coloring" other than "None", or while a connected mesh
    /// sensor asks for it; the solid holds one post-processing collider use while it is on (taken and given back
    /// on a change only). Always marks the colours.
    void updateMeshColoringState() override;
    /// Mesh colouring is on because a connected mesh sensor asks for it.
    bool meshColoringFromSensor() const { return m_MeshColoringFromSensor; }
    /// By "colorGradientVisibility": never; dynamically while the particles or the mesh are shown, no sensor
    /// colours, the mapper has two keys or more, "coloring" is not "None" and there are particles; else always.
    bool showColorGradient() const override;
    /// By how much the host widens the particle spacing to colour the mesh: 2 when the first liquid on
    /// "ParticleSpacing" has no boundary gap, else 1.
    double meshColoringSpacingFactor() const;
    /// The colour of the solid's mesh: the solid's colour after every pass, or what a colouring sensor sets.
    const Color32& meshColor() const { return m_MeshColor; }
    void setMeshColor(const Color32& color) { m_MeshColor = color; }
    // The modes; each sets the legend label, the range (automatic range) and every particle's colour.
    void colorizeNumberDensities();
    void colorizeMassContribution();
    void colorizeMemoryLocation();
    void colorizeVelocityBased();
    void colorizeThermalBoundaryTypeBased();
    void colorizeWettingFilmBased();
    void colorizeRigidNeighborhoodBased();
    /// Colours every boundary particle by f(cell, index) with `label` and, with automatic range, the range
    /// [min, max] (colorizeGeneric). Defined in sph_rigid_coloring.h.
    template <class F>
    void colorizeRigidParticles(const QString& label, float min, float max, const F& f);

private:
    bool m_MeshColoringActive = false;
    bool m_MeshColoringFromSensor = false;
    Color32 m_MeshColor { 0, 0, 0, 0 };

public:

    /// Domain boundaries that act on the boundary particles every step; the collider applies the active ones.
    std::vector<SimulationDomainBoundary*> m_dynamicBoundaryDomains;
    /// Boundary particles currently marked deleted by those domains; written by the collider.
    std::uint64_t m_numDomainDeletedParticles = 0;

Q_SIGNALS:
    void spacingChanged(double spacing);
    /// A wall-function switch changed; carries its new value.
    void useWallFunctionChanged(bool on);

protected:
    /// Makes the solid's walls backed by a virtual layer (see backsWallWithVirtualLayer); a solid type decides
    /// this once, at construction.
    void backWallWithVirtualLayer()
    {
        m_backsWallWithVirtualLayer = true;
        recreateKernel();
    }

private:
    /// Moves the boundary particles at once outside a run; during one leaves it to the per-step update.
    void onGlobalTransformChanged();
    void onFluidAdded(ParticleSolver* peer);
    void onFluidRemoved(ParticleSolver* peer, bool ownSideDestroyed, bool otherSideDestroyed);
    void onTensorFieldAdded();
    void onTensorFieldRemoved(TensorFieldInterface* field, bool ownSideDestroyed, bool otherSideDestroyed);
    bool acceptsTensorField(const ConnectionSlotInterface& peer) const;
    /// The first liquid on "ParticleSpacing", or null.
    ParticleSolver* firstFluid() const;
    /// The liquids on "ParticleSpacing" as SPH solvers, in connection order; null for another solver.
    std::vector<SpacingSourceInterface*> connectedFluids() const;

    // Destroyed explicitly, first thing in the destructor: peers' cleanups may call back into the solid.
    std::unique_ptr<TriangleMeshSlot::Output> m_triangleMeshOutputOwner;
    TriangleMeshSlot::Output& m_triangleMeshOutput;
    std::unique_ptr<ParticleSpacingSlot::Input> m_particleSpacingInputOwner;
    ParticleSpacingSlot::Input& m_particleSpacingInput;
    std::unique_ptr<AirSlot::Input> m_airInputOwner;
    AirSlot::Input& m_airInput;
    std::unique_ptr<TensorFieldSlot::Input> m_tensorFieldInputOwner;
    TensorFieldSlot::Input& m_tensorFieldInput;
    std::unique_ptr<DeletionDomainSlot::Input> m_deletionDomainInputOwner;
    DeletionDomainSlot::Input& m_deletionDomainInput;
    std::vector<RigidResamplingListener*> m_resamplingListeners;
    std::unique_ptr<SamplingMeshBVH> m_samplingMesh;
    double m_samplingScaleFactor = 1.0;
    bool m_samplesLiquidPlane = false;
    StatisticRegisterItemBase* m_extractSurfaceCellStatistic = nullptr;
    ParticleSamplingMethod m_particleSamplingMethod = Mesh_Independent;
    bool m_allowLazySampling = true;
    double m_filmMax = 0.0;
    bool m_hasMeshColoring = false;
    bool m_meshColoringOutdated = false;
    double m_surfaceOffset = 0.0;
    double m_collisionMargin = 0.01;
    double m_particleGridSize = 0.0125;
    double m_inverseParticleGridSize = 80.0;
    std::int32_t m_particleLimit = 100;
    bool m_allowAdaptiveSampling = true;
    bool m_dynamicParticleDeletion = false;
    bool m_trackVolumeScaleMinMax = false;
    bool m_tryLoadSamplingFromDisk = false;
    /// The sampling in memory was made while the cache could not be written (maySaveParticleSampling).
    bool m_samplingCacheBehind = false;
    bool m_filmMassBuffersEnabled = false;
    bool m_filmWarningGiven = false;
    double m_filmAbsorptionRate = 0.0;
    std::unique_ptr<ThermoSolverRigid> m_thermoSolver;
    bool m_useAsVirtualFluidParticles = false;
    bool m_backsWallWithVirtualLayer = false;
    bool m_drivesNearbyFluidParticles = false;
    double m_wallFunctionRoughnessFactor = 9.8;
    bool m_useMomentumWallFunction = false;
    bool m_useThermalWallFunction = false;
    bool m_pendingWorldSpaceParticleUpdate = false;
    /// The object frame whose contact kinds wait for the solid's cells (takePendingContactKinds).
    std::optional<int> m_pendingContactFrame;
    Math::vec3f m_samplingGridOrigin = Math::vec3f(0.0f, 0.0f, 0.0f);
    std::uint64_t m_samplingGridCells[2] = { 0, 0 };
    Storage::StorageItem<Storage::ModelFramePathValues>* m_frameExtensionItem = nullptr;
    Storage::StorageItem<Storage::NonePathValues>* m_staticExtensionItem = nullptr;
    Storage::StorageItem<Storage::NonePathValues>* m_samplingItem = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvItem = nullptr;
};

/// Whether `solid` takes part in a collider step of `mask`: it requires a collider and its collider mask shares
/// a bit with `mask`.
bool checkRigidColliderMask(const SphRigid* solid, std::uint32_t mask);

} // namespace Merix::Core
