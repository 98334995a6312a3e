#pragma once

#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/solids/map_sampling_extensions.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <QtCore/QMetaObject>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class BufferSet;
class BVHCollider;
class PositionalSensorData;
class StatisticRegisterItemBase;

/// The dimensionless wall distance y+ of the liquid next to each boundary sample of one solid: the kernel-weighted
/// mean of the y+ the liquid's law of the wall gives its nearby particles. It tells whether wall functions apply.
class YPlusSensor : public MeshSensorTypedBase<YPlusMapSamplingExtension>
{
    Q_OBJECT
    Q_PROPERTY(NormalOptions normalOptions READ normalOptions WRITE setNormalOptions)
    Q_PROPERTY(double radiusScale READ radiusScale WRITE setRadiusScale)

public:
    /// Which side of a sample's surface normal the liquid may lie on to count.
    enum class NormalOptions : std::int32_t {
        OneSided = 0,
        OneSided_Flipped = 1,
        TwoSided = 2,
    };
    Q_ENUM(NormalOptions)

    /// The statistics of one update (or of one chunk of it).
    struct YPlusStatistics
    {
        double minimum = std::numeric_limits<double>::max();
        double maximum = -std::numeric_limits<double>::max();
        /// The sum of the samples' y+; the mean after finalizeStatistics.
        double sum = 0.0;
        double visualizedMin = std::numeric_limits<double>::max();
        double visualizedMax = -std::numeric_limits<double>::max();
        bool hasData = false;
        std::int64_t count = 0;

        void addYPlusStatsAtRelativePosition(const double& yPlus);
        YPlusStatistics& operator+=(const YPlusStatistics& other);
        /// Reduces over the MPI workers when asked (and the backend distributes), then turns the sum into the
        /// mean; without data every value is 0.
        void finalizeStatistics(bool reduceOverWorkers);
        void write(YPlusSensor* sensor);
        double visualizedMinimum() const { return visualizedMin; }
        double visualizedMaximum() const { return visualizedMax; }
    };

    /// One sample's working record: the weighted y+ sum (the mean once finalised), whether a liquid particle
    /// contributed, and the weight sum.
    struct YPlusSensorResult
    {
        double yPlus = 0.0;
        bool valid = false;
        float weight = 0.0f;
    };

    using PrepareSlots = std::function<void(unsigned long)>;
    using ResetSample = std::function<void(YPlusMapSamplingExtension*, unsigned long)>;
    using FinishSample = std::function<void(
        unsigned long, YPlusMapSamplingExtension*, unsigned long, Math::vec3f, YPlusSensorResult*)>;

    explicit YPlusSensor(PluginFactory* factory);
    ~YPlusSensor() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    void update(const SceneState* state, double dt) override;
    bool supportsMPISubstepUpdates() const override { return true; }

    void exportSampleDataToCSV(int firstFrame, int lastFrame, bool local, const std::vector<std::string>& names,
        ProgressInterface* progress) override;
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(bool local, const std::vector<std::string>& names) override;
    std::vector<std::string> namesOfMeasuredValues() const override;
    std::unique_ptr<PositionalSensorData> initForExport(const std::vector<std::string>& names) const;
    /// Writes one sample's row: position (local: in the solid's frame), y+ (0 where no liquid contributed) and the
    /// normal (local: as stored, else turned into the world).
    void updateForExport(bool local, PositionalSensorData& table, const YPlusMapSamplingExtension* record,
        unsigned long index, Math::vec3f& position, const Math::matrix44f& toLocal, YPlusSensorResult* result,
        SphRigid* solid) const;

    SphRigid* connectedRigid() const override { return m_mapData ? m_mapData->rigid : nullptr; }
    const BufferSet::TypedBufferRef<float>& visualizedData(YPlusMapSamplingExtension* record) override
    {
        return record->m_currentYPlus;
    }
    void notifyResampling(SphRigid* rigid) override;
    bool supportsLazySampling() const override { return false; }
    QString getColorGradientLabel() const override { return QStringLiteral("y+"); }
    int getVisualizationPriority() const override { return 3; }

    NormalOptions normalOptions() const { return m_normalOptions; }
    void setNormalOptions(NormalOptions options);
    double radiusScale() const { return m_radiusScale; }
    void setRadiusScale(double scale);

    /// The pass over the samples of the connected solid in the collider last fetched: `prepareSlots` with the
    /// number of chunks, `resetSample` before and `finishSample` after each counted sample is measured.
    void updateStats(bool waitForMpiData, SphRigid* solid, const PrepareSlots& prepareSlots,
        const ResetSample& resetSample, const FinishSample& finishSample);

    /// The "y+" minimum, maximum and average items.
    const std::vector<StatisticRegisterItemBase*>& yPlusStatistics() const { return m_statisticItems; }

private:
    void onRigidConnected(SphRigid* rigid);
    void onRigidCleanup(SphRigid* rigid, bool sensorDestroyed, bool rigidDestroyed);
    void warnWithoutWallFunctions(SphRigid* rigid) const;
    /// The scene's collider as the BVH collider, or null.
    BVHCollider* fetchCollider() const;
    /// The measurement of the current state for an export: the table's rows of every measured sample.
    void measureForExport(bool local, PositionalSensorData& table, SphRigid* rigid);

    NormalOptions m_normalOptions = NormalOptions::TwoSided;
    double m_radiusScale = 1.0;
    BVHCollider* m_collider = nullptr;
    QMetaObject::Connection m_transformConnection;
    QMetaObject::Connection m_wallFunctionConnection;
    std::vector<StatisticRegisterItemBase*> m_statisticItems;
};

} // namespace Merix::Core
