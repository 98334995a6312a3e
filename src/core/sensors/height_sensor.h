#pragma once

#include "core/buffers/buffer_set.h"
#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/solids/map_sampling_extensions.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"
#include "core/utility/memory_allocators.h"
#include "core/utility/ray.h"
#include "core/utility/small_vector.h"

#include <QtCore/QMetaObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BVHCollider;
struct BVHNode;
class PositionalSensorData;
class SphSolver;
class StatisticRegisterItemBase;
template <class Container, class Node>
class BVH;
class BVHParticleContainer;

/// The height of liquid over every boundary sample of one solid: a ray from each sample (along its normal,
/// against it, both ways or along a chosen direction) marches through a smoothed field of the measured liquids'
/// particles, from where it enters the liquid to where it leaves it again, and jumps over empty stretches along
/// the liquids' surface particles. Colours the solid by height and logs the heights and the covered area.
class HeightSensor : public MeshSensorTypedBase<HeightMapSamplingExtension>
{
    Q_OBJECT
    Q_PROPERTY(double smoothingRadiusFactor READ smoothingRadiusFactor WRITE setSmoothingRadiusFactor)
    Q_PROPERTY(double zStepFactor READ zStepFactor WRITE setZStepFactor)
    Q_PROPERTY(double heightThreshold READ heightThreshold WRITE setHeightThreshold)
    Q_PROPERTY(int minNeighborCountForCulling READ minNeighborCountForCulling WRITE setMinNeighborCountForCulling)
    Q_PROPERTY(RayNormalOptions rayNormalOptions READ rayNormalOptions WRITE setRayNormalOptions)
    Q_PROPERTY(Merix::Math::vec3d rayDirection READ rayDirection WRITE setRayDirection)
    Q_PROPERTY(bool localTransform READ localTransform WRITE setLocalTransform)

public:
    enum class RayNormalOptions : std::int32_t {
        OneSided = 0,
        OneSided_Flipped = 1,
        TwoSided = 2,
        Custom = 3,
    };
    Q_ENUM(RayNormalOptions)

    /// One measured liquid, prepared by buildScene for the rays and the field.
    struct FluidData
    {
        BVH<BVHParticleContainer, BVHNode>* tree = nullptr;
        float* squaredParticleRadius = nullptr;
        float* volumeScale = nullptr;
        float* squaredInverseKernelRadius = nullptr;
        SphSolver* solver = nullptr;
        float smoothingRadius = 0.0f;
        float squaredInverseSmoothingRadius = 0.0f;
        float surfaceParticleRadius = 0.0f;
        float squaredInverseSurfaceParticleRadius = 0.0f;
        float isoLevel = 0.0f;
    };
    using FluidDataList = SmallVector<FluidData, std::uint32_t, DefaultMemoryAllocator, 8>;

    /// The in-out record of one marching search along a ray.
    struct FluidIntersection
    {
        float distance = 9999999.0f;
        bool entrySearch = true;
        bool notFound = true;
    };

    /// The working record of one sample during a pass.
    struct HeightSensorResult
    {
        double height = 0.0;
        double area = 0.0;
        bool flipped = false;
        bool valid = false;
    };

    /// The statistics of one pass, gathered per chunk and merged in chunk order.
    struct HeightStatistics
    {
        double minHeight = 1.7976931348623157e308;
        double maxHeight = -1.7976931348623157e308;
        double avgHeight = 0.0;
        double coveredArea = 0.0;
        std::uint64_t numSamples = 0;
        double minValue = 1.7976931348623157e308;
        double maxValue = -1.7976931348623157e308;
        bool hasData = false;

        void addHeightStatsAtRelativePosition(const double& height, const double& area);
        HeightStatistics& operator+=(const HeightStatistics& other);
        /// Sum into average; without data every value but the count becomes 0.
        void finalizeStatistics(bool);
        void write(HeightSensor* sensor) const;
    };

    using PrepareSlots = std::function<void(unsigned long)>;
    using ResetSample = std::function<void(HeightMapSamplingExtension*, unsigned long)>;
    using FinishSample = std::function<void(
        unsigned long, HeightMapSamplingExtension*, unsigned long, Math::vec3f, HeightSensorResult*)>;

    explicit HeightSensor(PluginFactory* factory = nullptr);
    ~HeightSensor() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using MeshSensorTypedBase::addPropertyGroups;
    /// A new instance (mode 0) measures along the scene's up axis.
    bool initInstance(Constants::InitMode mode) override;
    void update(const SceneState* state, double dt) override;

    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool localCoordinates,
        const std::vector<std::string>& names, ProgressInterface* progress) override;
    /// The samples of the current state as a table (one row per sample), handed to the caller, which turns it
    /// into a buffer set; null when a precondition is not met.
    std::unique_ptr<PositionalSensorData> exportSampleDataTable(
        bool localCoordinates, const std::vector<std::string>& names);
    /// Measures the current state's samples into a table that nobody keeps: the mesh sensors' interface has
    /// no result here; scripts take exportSampleDataTable's.
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(
        bool localCoordinates, const std::vector<std::string>& names) override;
    std::vector<std::string> namesOfMeasuredValues() const override;

    SphRigid* connectedRigid() const override { return m_mapData ? m_mapData->rigid : nullptr; }
    const BufferSet::TypedBufferRef<float>& visualizedData(HeightMapSamplingExtension* extension) override
    {
        return extension->m_currentHeight;
    }
    /// Adds a height record to every cell of the solid's level-0 samplings that has none.
    void notifyResampling(SphRigid* rigid) override;
    bool supportsLazySampling() const override { return false; }
    QString getColorGradientLabel() const override { return QStringLiteral("Height"); }
    int getVisualizationPriority() const override { return 3; }

    double smoothingRadiusFactor() const { return m_smoothingRadiusFactor; }
    void setSmoothingRadiusFactor(double factor);
    double zStepFactor() const { return m_zStepFactor; }
    void setZStepFactor(double factor);
    double heightThreshold() const { return m_heightThreshold; }
    void setHeightThreshold(double threshold);
    int minNeighborCountForCulling() const { return m_minNeighborCountForCulling; }
    void setMinNeighborCountForCulling(int count);
    RayNormalOptions rayNormalOptions() const { return m_rayNormalOptions; }
    void setRayNormalOptions(RayNormalOptions options);
    const Math::vec3d& rayDirection() const { return m_rayDirection; }
    void setRayDirection(const Math::vec3d& direction);
    bool localTransform() const { return m_localTransform; }
    void setLocalTransform(bool local);
    /// "rayDirection" and "localTransform" are shown only for Custom directions.
    void updateSpecifyRayDirectionPropertyVisibility();

    /// Lists the measured liquids, refreshes the collider's trees and identifies their surface particles.
    void buildScene();
    /// Culls the liquids' interior particles, sets every particle's kernel radius and volume weight and
    /// annotates the trees' nodes; logs the culled count and the time it took.
    void identifySurfaceParticles();
    /// One pass over every sample of `rigid` (see the callbacks' contract in the .cpp).
    void updateStats(SphRigid* rigid, const PrepareSlots& prepareSlots, const ResetSample& resetSample,
        const FinishSample& finishSample);
    /// Where the ray enters (entry search) or leaves (exit search) the liquid.
    void findFluidIntersection(const Ray& ray, FluidIntersection& result) const;
    /// The smoothed field at four points; false when no particle reaches any of them.
    bool computeSignedDistances(
        const FluidData* data, const Math::vec<3, Math::simd_float4>& points, Math::simd_float4& phi) const;

    const FluidDataList& fluidData() const { return m_fluidData; }
    BVHCollider* collider() const { return m_collider; }
    /// Takes the scene's collider as the update does (null without one of the BVH kind).
    void takeSceneCollider();

    /// The statistic items, in registration order: culled, identification time, min, max, average height,
    /// covered area.
    StatisticRegisterItemBase* culledParticlesStatistic() const { return m_culledStatistic; }

private:
    void rigidConnected(SphRigid* rigid);
    void rigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed);
    void liquidChanged();
    /// The export table for `names`.
    std::unique_ptr<PositionalSensorData> initForExport(const std::vector<std::string>& names) const;
    void updateForExport(bool localCoordinates, PositionalSensorData& table, HeightMapSamplingExtension* record,
        unsigned long index, Math::vec3f& position, const Math::matrix44f& inverseTransform,
        const HeightSensorResult& result, SphRigid* solid) const;
    /// Fills the table's rows from one pass over the current state.
    void fillExportTable(bool localCoordinates, PositionalSensorData& table, SphRigid* solid);
    bool exportPreconditions() const;

    FluidDataList m_fluidData;
    double m_smoothingRadiusFactor = 2.0;
    double m_zStepFactor = 0.5;
    double m_heightThreshold = 1.0;
    int m_minNeighborCountForCulling = 20;
    Math::vec3d m_rayDirection { 0.0, 0.0, 1.0 };
    bool m_localTransform = false;
    RayNormalOptions m_rayNormalOptions = RayNormalOptions::TwoSided;
    BVHCollider* m_collider = nullptr;
    QMetaObject::Connection m_rigidTransformConnection;
    /// The liquids whose surface columns this sensor holds (see SurfaceParticles::holdColumns).
    std::vector<SurfaceParticles::HeldColumns> m_heldColumns;

    StatisticRegisterItemBase* m_culledStatistic = nullptr;
    StatisticRegisterItemBase* m_identifyTiming = nullptr;
    StatisticRegisterItemBase* m_minHeightStatistic = nullptr;
    StatisticRegisterItemBase* m_maxHeightStatistic = nullptr;
    StatisticRegisterItemBase* m_avgHeightStatistic = nullptr;
    StatisticRegisterItemBase* m_coveredAreaStatistic = nullptr;
};

} // namespace Merix::Core
