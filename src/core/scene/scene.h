#pragma once

#include "core/context/scene_context.h"
#include "core/objects/frame_info.h"
#include "core/objects/node.h"
#include "core/parallel/thread_information.h"
#include "core/timing/scene_state.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <QtCore/QList>
#include <QtCore/QPointer>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Merix::Core {

class Camera;
class Collider;
class ManagerRoot;
class ParticleWorldState;
class ProgressInterface;
class QVariantSaveLoadData;
class SaveLoadData;
class StatisticRegisterItemBase;
class SceneHandler;
class ScenePaths;
class SceneSerializer;
class UnitsManager;

/// The scene: the root of a simulation. It owns the manager root and the units manager, registers every
/// node under a unique id (52 is the scene itself), creates, finds, duplicates and deletes objects through the
/// managers, and holds the whole-scene settings (threads, up axis, default units).
///
/// Telling the host: code that changes something the host shows records it, by setting one of the four
/// change marks or by marking the change flag, and then emits sceneChanged(); the core never reads the marks.
class Scene : public Node, public SceneContext, public ThreadCountSource
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::Color32 backgroundColor READ backgroundColor WRITE setBackgroundColor)
    Q_PROPERTY(Merix::Core::Color32 backgroundColor2 READ backgroundColor2 WRITE setBackgroundColor2)
    Q_PROPERTY(bool individualNrOfThreads READ individualNrOfThreads WRITE setIndividualNrOfThreads)
    Q_PROPERTY(int threads READ threads WRITE setThreads)
    Q_PROPERTY(Merix::Core::Constants::CameraUpAxis cameraUpAxis READ cameraUpAxis WRITE setCameraUpAxis)
    Q_PROPERTY(double simulationFrameRate READ simulationFrameRate WRITE setSimulationFrameRate)
    Q_PROPERTY(double viewFrameRate READ viewFrameRate WRITE setViewFrameRate)
    Q_PROPERTY(Merix::Core::TimeDuration simulationStart READ simulationStart WRITE setSimulationStart)
    Q_PROPERTY(Merix::Core::TimeDuration simulationEnd READ simulationEnd WRITE setSimulationEnd)
    Q_PROPERTY(Merix::Core::TimeDuration playbackPostprocessStart READ playbackPostprocessStart WRITE
            setPlaybackPostprocessStart)
    Q_PROPERTY(
        Merix::Core::TimeDuration playbackPostprocessEnd READ playbackPostprocessEnd WRITE setPlaybackPostprocessEnd)
    Q_PROPERTY(bool updateSensorsAtSubsteps READ updateSensorsAtSubsteps WRITE setUpdateSensorsAtSubsteps)
    Q_PROPERTY(Merix::Core::FilePath cacheDir READ cacheDir WRITE setCacheDir)
    Q_PROPERTY(Merix::Core::FrameInfo frameInfo READ frameInfo WRITE setFrameInfo)
    Q_PROPERTY(bool showRigidParticlesInOSD READ showRigidParticlesInOSD WRITE setShowRigidParticlesInOSD)
    Q_PROPERTY(bool granularTimings READ granularTimings WRITE setGranularTimings)
    // The scene's default units; reading asks the units manager for the category's unit, writing sets the
    // written unit's category (the property only selects what is read back).
    Q_PROPERTY(Merix::Core::Units::Unit accelerationUnit READ accelerationUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit angleUnit READ angleUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit angularVelocityUnit READ angularVelocityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit areaUnit READ areaUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit damperRateUnit READ damperRateUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit densityUnit READ densityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit dynamicViscosityUnit READ dynamicViscosityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit energyUnit READ energyUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit forceUnit READ forceUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit frequencyUnit READ frequencyUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit heatCapacityUnit READ heatCapacityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit heatFluxUnit READ heatFluxUnit WRITE setDefaultUnit)
    Q_PROPERTY(
        Merix::Core::Units::Unit heatTransferCoefficientUnit READ heatTransferCoefficientUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit lengthUnit READ lengthUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit massUnit READ massUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit memoryUnit READ memoryUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit momentumUnit READ momentumUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit momentOfInertiaUnit READ momentOfInertiaUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit precipitationRateUnit READ precipitationRateUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit pressureUnit READ pressureUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit surfaceTensionUnit READ surfaceTensionUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit temperatureUnit READ temperatureUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit thermalConductivityUnit READ thermalConductivityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit torqueUnit READ torqueUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit timeUnit READ timeUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit velocityUnit READ velocityUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit volumeUnit READ volumeUnit WRITE setDefaultUnit)
    Q_PROPERTY(Merix::Core::Units::Unit volumeFlowRateUnit READ volumeFlowRateUnit WRITE setDefaultUnit)

public:
    /// Builds the units manager, the manager root (whose managers then serve this scene), the property
    /// records, the particle world state and the statistics; the scene takes unique id 52.
    explicit Scene(SceneHandler* handler = nullptr);
    /// Deletes the additional data, then every manager's objects (the collision manager's last), then the
    /// units manager, the particle world state and the manager root. Nodes whose deferred deletion is still
    /// pending are destroyed first.
    ~Scene() override;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    SceneHandler* sceneHandler() const { return m_sceneHandler; }
    /// The scene handler as the driver of the scene's time; null without a handler.
    FrameSynchronizer* frameSynchronizer() const override;
    /// A stored frame file of one of the scene's objects could not be read while a frame was loaded: the handler
    /// refuses the frame with `message` (SceneHandler::noteUnreadableFrame). Nothing without a handler.
    void noteUnreadableFrame(const QString& message) const override;
    /// SceneHandler::noteRunBlocker; nothing without a handler.
    void noteRunBlocker(const QString& message) const override;
    ManagerRoot* managerRoot() const { return m_managerRoot.get(); }
    /// The collision manager's current collider; null when there is none.
    Collider* collider() const override;
    bool managersInitialized() const override;
    SphLiquidManager* sphLiquidManager() const override;
    RigidManager* rigidManager() const override;
    RenderManager* renderManager() const override;
    RenderManagerInterface* renderManagerInterface() const override;
    Gravity* defaultGravity() const override;
    ForceField* defaultGravityField() const override;
    PhysicalEntityManager* liquidEntityManager() const override;
    std::vector<SpacingSourceInterface*> liquidSpacingSources() const override;
    /// Emits sceneChanged().
    void notifySceneChanged() override;
    /// Emits aboutToDeleteObjects() with `node` alone, then aboutToDeleteObject().
    void notifyAboutToDeleteObject(Node* node) override;
    QMetaObject::Connection connectSceneChanged(
        const QObject* receiver, std::function<void()> handler, Qt::ConnectionType type) override;
    QMetaObject::Connection connectAboutToDeleteObject(
        const QObject* receiver, std::function<void(Node*)> handler, Qt::ConnectionType type) override;

    bool individualNrOfThreads() const override { return m_IndividualNrOfThreads; }
    /// Stores the flag and recomputes the scene's thread count.
    void setIndividualNrOfThreads(bool individual);
    int threads() const override { return m_Threads; }
    /// Stores `threads` clamped to between 1 and the processor count and recomputes the thread count; a count
    /// threadCountRefusal refuses is refused with its warning.
    void setThreads(int threads);
    /// Why setThreads refuses `threads` (a negative count), or empty.
    static QString threadCountRefusal(int threads);
    /// Stored frame rates and thread counts that are no numbers, or that their setters refuse.
    QString refusalOfStoredValue(const QString& property, const QString& text, const QVariant& value) const override;

    /// Which world axis points up; placed objects that ask for it are turned upright on creation when it is Z.
    /// Sets the axis, the cameras and the gravity prototype; in an initialised scene a change also turns
    /// "DefaultGravity" and the gravities that point along the old axis.
    void setCameraUpAxis(Constants::CameraUpAxis axis);

    // Settings.
    Color32 backgroundColor() const override { return m_backgroundColor; }
    /// Stores the colour and emits backgroundColorChanged().
    void setBackgroundColor(const Color32& color);
    Color32 backgroundColor2() const override { return m_backgroundColor2; }
    void setBackgroundColor2(const Color32& color);
    bool showRigidParticlesInOSD() const { return m_showRigidParticlesInOSD; }
    /// A change marks the on-screen display changed.
    void setShowRigidParticlesInOSD(bool show);
    bool granularTimings() const { return m_granularTimings; }
    /// Marks the on-screen display changed, also when the value stays.
    void setGranularTimings(bool granular);
    /// Under distributed computation, turning it on warns that not every sensor follows substeps; it still
    /// takes effect.
    void setUpdateSensorsAtSubsteps(bool update);
    /// The rate of the simulation mapper's segment in effect at the scene time.
    double simulationFrameRate() const;
    /// Changes that segment's rate and keeps the scene on its current frame number: the scene time moves
    /// to the start of that frame under the new rate. A rate of FrameMapper::frameRateRefusal is refused with
    /// that warning, and nothing changes.
    void setSimulationFrameRate(double rate);
    double viewFrameRate() const;
    /// Changes the view mapper's segment in effect at the scene time; the time stays. Refuses as
    /// setSimulationFrameRate does.
    void setViewFrameRate(double rate);
    // Time ranges: once the scene is initialised, a start must stay below its end and an end above its start
    // and above zero; other values are ignored without a message.
    TimeDuration simulationStart() const { return m_simulationStart; }
    void setSimulationStart(const TimeDuration& start);
    TimeDuration simulationEnd() const { return m_simulationEnd; }
    void setSimulationEnd(const TimeDuration& end);
    TimeDuration playbackPostprocessStart() const { return m_playbackPostprocessStart; }
    void setPlaybackPostprocessStart(const TimeDuration& start);
    TimeDuration playbackPostprocessEnd() const { return m_playbackPostprocessEnd; }
    void setPlaybackPostprocessEnd(const TimeDuration& end);
    /// The scene's serializer: its paths, as SceneContext::serializer() hands them out, with saving and loading.
    SceneSerializer& serializer() { return *m_serializer; }
    const SceneSerializer& serializer() const { return *m_serializer; }
    /// The serializer's cache directory setting.
    FilePath cacheDir() const;
    void setCacheDir(const FilePath& directory);
    /// The range of cached simulation frames.
    FrameInfo frameInfo() const { return m_frameInfo; }
    void setFrameInfo(const FrameInfo& info) { m_frameInfo = info; }
    /// `frame` was cached: it becomes the last cached frame, and the first when it lies before it or there
    /// was none.
    void updateFrameCachingInformation(int frame);
    /// Reads "frameInfo.xml" through the simulation manager (SimulationManager::loadFrameInfo, which says in
    /// `problem` why a record cannot be trusted).
    Constants::ReturnType loadFrameInfo(QString* problem = nullptr);
    /// Rebuilds both frame mappers from the keyframes of "simulationFrameRate" and "viewFrameRate"; a mapper
    /// of several segments without valid keyframes falls back to 50 frames per second.
    void updateKeyframedFramerates();
    /// Divides the keyframed and the current simulation frame rate by `factor`; the view rate stays.
    void subsampleFramerate(int factor) override;
    /// Statistics (1), solid particles (8), timings (2), granular timings (4), internal statistics (16).
    std::uint32_t getOsdVisibilityMask() const override;
    int getOsdMsgPos() override { return 0; }

    UnitsManager* unitsManager() const override { return m_unitsManager.get(); }
    Units::Unit accelerationUnit() const;
    Units::Unit angleUnit() const;
    Units::Unit angularVelocityUnit() const;
    Units::Unit areaUnit() const;
    Units::Unit damperRateUnit() const;
    Units::Unit densityUnit() const;
    Units::Unit dynamicViscosityUnit() const;
    Units::Unit energyUnit() const;
    Units::Unit forceUnit() const;
    Units::Unit frequencyUnit() const;
    Units::Unit heatCapacityUnit() const;
    Units::Unit heatFluxUnit() const;
    Units::Unit heatTransferCoefficientUnit() const;
    Units::Unit lengthUnit() const;
    Units::Unit massUnit() const;
    Units::Unit memoryUnit() const;
    Units::Unit momentumUnit() const;
    Units::Unit momentOfInertiaUnit() const;
    Units::Unit precipitationRateUnit() const;
    Units::Unit pressureUnit() const;
    Units::Unit surfaceTensionUnit() const;
    Units::Unit temperatureUnit() const;
    Units::Unit thermalConductivityUnit() const;
    Units::Unit torqueUnit() const;
    Units::Unit timeUnit() const;
    Units::Unit velocityUnit() const;
    Units::Unit volumeUnit() const;
    Units::Unit volumeFlowRateUnit() const;
    /// The written unit becomes its category's default (UnitsManager::setDefaultUnit).
    void setDefaultUnit(const Units::Unit& unit);

    /// The scene's settings, the units manager's properties, then the object's (not the node's) without
    /// "objectName" and "osdPosition".
    void addProperties() override;
    /// The object's groups, "Appearance", "Physics", "Caching", then the units manager's.
    void addPropertyGroups() override;
    using Node::addPropertyGroups;

    /// The scene's statistics show the simulation's thread count.
    void simThreadsChanged() override { setStatisticsChanged(); }

    // Statistics and memory.
    /// The object's memory statistic, then the eleven scene statistics ("Time" to "GUI: Update") and the hidden
    /// parts of the run's time step.
    void registerStatistics() override;
    /// Logs time, step and solver particles; with `full` also the solid particle counts and the totals.
    void updateSceneStatistics(bool full);
    void prepareStatistics() override { updateSceneStatistics(false); }
    /// Logs the host's display update time; with `addToTotal` it also counts towards the total time.
    void setGuiUpdateTime(double milliseconds, bool addToTotal);
    /// Restores the simulation manager's counters from the statistics history at the state's time, unless
    /// the state is saving frames.
    void loadFrameStatistics(const SceneState& state);
    /// The time step a run took on from the frame of this time, as its history row recorded it; none for a time
    /// without such a row (a scene's start, frames of earlier versions, a history that is gone).
    std::optional<double> runTimeStepAt(double time) const;
    /// Narrows the cached frame range for crops, then deletes as every node does.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// The scene's frame range once a crop (`request`) has deleted the frames; the range as it is otherwise.
    FrameInfo frameInfoAfter(const Utility::DeleteRequest& request) const;
    /// The scene's own report, its nodes grouped under "Solvers", "Solids", "Mesh resources" and "Other", and
    /// the collision manager's under "Collider".
    Utility::MemoryConsumption memoryConsumption() const override;

    // Additional data blocks saved with the scene file, keyed by their names.
    SaveLoadData* getCoreAdditionalData(const QString& key) const override;
    QVariantSaveLoadData* getUiAdditionalData(const QString& key) const;
    /// Takes ownership; a block registered under the same name is deleted.
    void registerCoreAdditionalData(std::unique_ptr<SaveLoadData> block) override;
    void registerUiAdditionalData(std::unique_ptr<QVariantSaveLoadData> block);
    void removeCoreAdditionalData(const QString& key) override;
    void removeUiAdditionalData(const QString& key);
    /// The block under `key`, or a new empty one of that name.
    SaveLoadData* createAndGetCoreAdditionalData(const QString& key);
    QVariantSaveLoadData* createAndGetUiAdditionalData(const QString& key);
    /// The registered blocks in ascending name order, the order in which the scene file lists them.
    const std::map<QString, std::unique_ptr<SaveLoadData>>& coreAdditionalData() const { return m_coreAdditionalData; }
    const std::map<QString, std::unique_ptr<QVariantSaveLoadData>>& uiAdditionalData() const
    {
        return m_uiAdditionalData;
    }
    /// Deletes the blocks of both registries, the host's first.
    void deleteAllSaveLoadData();

    // Node registry.
    /// The scene's nodes by unique id, in ascending id order, without the scene and the rigid-body world;
    /// the scene does not own them.
    const std::map<uint32_t, Node*>& nodes() const override { return m_Nodes; }
    /// The id the next node asking for an automatic one receives.
    uint32_t nextUniqueId() const { return m_nextUniqueId; }
    /// Moves the automatic ids past `id`, which a node not yet entered will take (a node read from a scene file):
    /// an object created meanwhile (a companion made while the file's connections are linked) gets another one.
    void reserveUniqueId(uint32_t id)
    {
        if (id >= m_nextUniqueId && id != UINT32_MAX)
            m_nextUniqueId = id + 1;
    }
    /// Enters `node` under `id` (0: the next automatic id). An id already in use is replaced by the next
    /// automatic one, with a warning. The node joins this scene; the counter moves past the id used.
    void addNodeToMap(Node* node, uint32_t id);
    /// Removes the entry of `id`; an absent id changes nothing.
    void removeNodeFromMap(uint32_t id);
    /// 52 is the scene, 53 the rigid-body world; others are looked up in the table. Null when absent.
    Node* findNode(uint32_t uniqueId) const override;
    /// The object the manager of `type` creates, named `name`, with `uniqueId` (0: automatic), default
    /// connections for InitMode::New, initialised. Null when no manager has the type, the manager makes
    /// nothing (critical message) or the node does not initialise (it is deleted again).
    Node* createObject(
        const QString& type, const QString& name, Constants::InitMode initMode, uint32_t uniqueId) override;
    /// The object for the scene-file loader: made by the manager of `type` and joined to this scene, nothing
    /// else. Null when no manager has the type or it makes nothing.
    Node* createObjectOnLoad(const QString& type, const QString& name);
    /// Enters a node made by createObjectOnLoad under its stored id and emits objectCreatedOnLoad.
    void addNodeToScene(Node* node);
    /// For a batch of ids about to be inserted, a replacement for every id that may not be used (in the
    /// table, repeated in the batch, or below 1024). The counter is not changed.
    std::unordered_map<uint32_t, uint32_t> getFreeUniqueIds(const std::vector<uint32_t>& ids) const;
    /// The default connections of a new node with every node of the table; true when one was made.
    bool makeNodeDefaultConnections(Node* node, bool onlyIfInitialized);
    /// A copy of `node` named `name` under a new automatic id, with keyframes of its own. Null when `node`
    /// is null, has no factory or manager, or the manager makes nothing.
    Node* duplicateObject(const Node* node, const QString& name) override;
    /// Deletes one node; true when it was deleted (or queued while the scene is loading).
    bool deleteObject(Node* node, bool deleteData) override;
    /// Deletes the batch; on return `nodes` holds the nodes that were deleted. While loading they are queued
    /// and the list is left unchanged; during the scene's destruction nothing happens.
    void deleteObjects(QList<Node*>& nodes, bool deleteData);
    /// Performs the deletions requested while the scene was not initialised.
    void onInitializationCallback() override;
    /// Marks the scene initialised; the host then calls onInitializationCallback().
    void setInitialized() { setInitializedFlag(true); }
    /// The eleven static objects; called once per scene, before a scene file is read into it.
    void createAndInitStaticObjects();
    bool staticObjectsCreated() const { return m_staticObjectsCreated; }

    /// The first node of the table (in id order) named exactly `name`; null when there is none.
    Node* retrieveObject(const QString& name) const override;

Q_SIGNALS:
    void objectCreated(Merix::Core::Node* node);
    void aboutToDeleteObject(Merix::Core::Node* node);
    void aboutToInitializeNode(Merix::Core::Node* node, Merix::Core::Constants::InitMode initMode);
    void aboutToDeleteObjects(QList<Merix::Core::Node*> nodes);
    void objectCreatedOnLoad(Merix::Core::Node* node);
    /// Something the host shows changed; emitted after the change was recorded.
    void sceneChanged();
    void upAxisChanged(Merix::Core::Constants::CameraUpAxis axis);
    void backgroundColorChanged();
    void simulationStartChanged(Merix::Core::TimeDuration start);
    void simulationEndChanged(Merix::Core::TimeDuration end);
    void playbackPostprocessStartChanged(Merix::Core::TimeDuration start);
    void playbackPostprocessEndChanged(Merix::Core::TimeDuration end);

private:
    /// Static objects in creation order.
    enum StaticObject {
        kDefaultMaterial,
        kDefaultMaterialNoShadows,
        kDefaultMaterialFlat,
        kColoredMeshMaterial,
        kDefaultLight,
        kCamPersp,
        kCamY,
        kCamX,
        kCamZ,
        kDefaultGravity,
        kMeasureTool,
        kStaticObjectCount
    };
    /// Copies the shared properties of the render and simulation managers' templates into the static objects.
    void copyStaticObjectTemplates();
    /// Turns "DefaultGravity", and every other gravity that points along the old up axis, onto `axis`.
    void turnGravitiesToUpAxis(Constants::CameraUpAxis axis);
    /// Whether a time range may become (start, end): always before initialisation, afterwards only with the
    /// start below the end and a non-zero end.
    bool acceptsTimeRange(const TimeDuration& start, const TimeDuration& end) const;
    /// Destroys the deleted nodes whose deferred deletion has not run yet.
    void destroyPendingDeletedNodes();
    /// Makes the scene's serializer (m_paths, m_serializer); defined with the serializer, in
    /// persistence/scene_serializer.cpp, since the scene-file formats it saves through lie above the scene.
    void makeSerializer();

    SceneHandler* m_sceneHandler = nullptr;
    std::unique_ptr<UnitsManager> m_unitsManager;
    std::unique_ptr<ManagerRoot> m_managerRoot;
    uint32_t m_nextUniqueId = 1024;
    std::unordered_set<Node*> m_pendingDeletions;
    /// Nodes handed to deleteLater; guarded, since without an event loop they would outlive the scene.
    std::vector<QPointer<Node>> m_deletedNodes;
    bool m_staticObjectsCreated = false;
    std::array<Node*, kStaticObjectCount> m_staticObjects {};
    /// The render manager's template of each static camera (kCamPersp, kCamY, kCamX, kCamZ).
    std::array<Camera*, 4> m_staticCameraTemplates {};
    Color32 m_backgroundColor { 130, 140, 150, 255 };
    Color32 m_backgroundColor2 { 220, 220, 220, 255 };
    bool m_showRigidParticlesInOSD = false;
    bool m_granularTimings = false;
    TimeDuration m_simulationStart { "0ms" };
    TimeDuration m_simulationEnd { "10s" };
    TimeDuration m_playbackPostprocessStart { "0ms" };
    TimeDuration m_playbackPostprocessEnd { "10s" };
    FrameInfo m_frameInfo;
    /// The scene statistics in registration order; they belong to the statistics registry.
    enum SceneStatistic {
        kTimeStatistic,
        kStepStatistic,
        kSolverParticlesStatistic,
        kActiveSolidParticlesStatistic,
        kSolidParticlesStatistic,
        kCumUpdateStatistic,
        kCumUpdateSimulationStatistic,
        kCumUpdatePhysicsStatistic,
        kSolversUpdateStatistic,
        kColliderUpdateStatistic,
        kGuiUpdateStatistic,
        // The run's time step, whose limits (the last step's accelerations and neighbours) no frame stores: exactly,
        // in three parts of 22 bits, each a whole number that a float holds exactly.
        kRunTimeStepLowStatistic,
        kRunTimeStepMiddleStatistic,
        kRunTimeStepHighStatistic,
        kSceneStatisticCount
    };
    std::array<StatisticRegisterItemBase*, kSceneStatisticCount> m_statistics {};
    std::map<QString, std::unique_ptr<SaveLoadData>> m_coreAdditionalData;
    std::map<QString, std::unique_ptr<QVariantSaveLoadData>> m_uiAdditionalData;
    ThreadInformation m_ThreadInformation;
    bool m_IndividualNrOfThreads = false;
    int m_Threads = 1;
    std::map<uint32_t, Node*> m_Nodes;
    SceneState m_sceneState;
    std::unique_ptr<ParticleWorldState> m_particleWorldState;
    /// The serializer, owned through its paths; m_serializer is the same object.
    SceneSerializer* m_serializer = nullptr;
    std::unique_ptr<ScenePaths> m_paths;
};

} // namespace Merix::Core
