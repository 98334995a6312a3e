#include "core/sensors/porosity_sensor.h"

#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"
#include "core/sensors/porosity_overlap.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/precise_timer.h"

#include <units.h>

#include <chrono>
#include <cmath>
#include <cstddef>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// One thread's running sums: the overlap volume and the overlap volume weighted by the particles' volume scale.
struct OverlapSums
{
    double nonVoid = 0.0;
    double scaled = 0.0;
};

struct CreateOverlapSums
{
    OverlapSums operator()(int) const { return {}; }
};

/// The sums over one chunk. Solids' boundary cells weigh each particle by its volume scale (read from the cell's
/// column, not through a call per particle); every other particle array has the scale 1.
template <bool Scaled>
void sumChunk(const PorosityBox& box, float r, const vec3f* positions, const float* scales, std::size_t begin,
    std::size_t end, OverlapSums& sums)
{
    double nonVoid = 0.0;
    double scaled = 0.0;
    for (std::size_t j = begin; j < end; ++j) {
        const float v = porosityOverlapVolume(box, positions[j], r);
        nonVoid += v;
        if constexpr (Scaled)
            scaled += v * scales[j];
    }
    sums.nonVoid += nonVoid;
    sums.scaled += Scaled ? scaled : nonVoid;
}

Math::quatf toFloat(const Math::quatd& q)
{
    return Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
}

} // namespace

PorositySensor::PorositySensor(PluginFactory* factory)
    : ParticleSensor(factory)
{
    connect(this, &Spatial::globalTransformChanged, this, &PorositySensor::updateBox, Qt::DirectConnection);
    updateBox();
    ParticlePostProcessorSlot::Input& slot = particlesInputSlot();
    slot.registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<Spatial> {});
    slot.registerAddCallback([this](ParticleProvider* provider) { providerConnected(provider); });
    slot.registerRemoveCallback([this](ParticleProvider* provider) { providerDisconnected(provider); });
}

PorositySensor::~PorositySensor()
{
    // The slot's teardown tells the peers but runs none of this side's remove callbacks: give back the solids'
    // post-processing uses here, or a deleted sensor would keep them in the post-processing collider.
    particlesInputSlot().forEachConnectedObject([](ParticleProvider* provider) {
        if (auto* solid = dynamic_cast<ParticleRigid*>(provider))
            solid->decreasePostprocessingColliderUseCount();
    });
    particlesInputSlot().deleteAllConnections(true);
}

void PorositySensor::setCorrectionValue(double value)
{
    m_correctionValue = value;
    setLazyUpdateRequired();
}

void PorositySensor::updateBox()
{
    updateWorldTransform();
    m_box = OBB(
        Math::cast<float>(storedGlobalPosition()), toFloat(storedGlobalOrientation()), Math::cast<float>(scale()));
}

void PorositySensor::providerConnected(ParticleProvider* provider)
{
    if (auto* solid = dynamic_cast<ParticleRigid*>(provider))
        solid->increasePostprocessingColliderUseCount();
    if (auto* placed = dynamic_cast<Spatial*>(provider))
        connect(placed, &Spatial::globalTransformChanged, this, &Sensor::updateLazy, Qt::DirectConnection);
    setLazyUpdateRequired();
}

void PorositySensor::providerDisconnected(ParticleProvider* provider)
{
    if (auto* solid = dynamic_cast<ParticleRigid*>(provider))
        solid->decreasePostprocessingColliderUseCount();
    if (auto* placed = dynamic_cast<QObject*>(provider))
        disconnect(placed, nullptr, this, nullptr);
    setLazyUpdateRequired();
}

void PorositySensor::update(const SceneState* state, double)
{
    SceneContext* owner = sceneContext();
    // The statistics are registered when the sensor is set up; before that there is nothing to log into.
    if (!owner || !owner->sceneNode().isInitialized() || owner->isBeingDestroyed() || !m_boxVolumeStatistic)
        return;
    updateWorldTransform();
    const double time = state ? state->m_time : owner->sceneState().m_time;
    if (Collider* collider = owner->collider())
        collider->updateGridForPostprocessing(time);

    const double volume = scale()[0] * scale()[1] * scale()[2];
    if (std::abs(volume) < 10.0 * 2.220446049250313e-16) {
        m_nonVoidVolumeStatistic->updateForAverageReduction();
        m_nonVoidVolumeStatistic->logFloat(0.0f);
        m_scaledNonVoidVolumeStatistic->updateForAverageReduction();
        m_scaledNonVoidVolumeStatistic->logFloat(0.0f);
        m_boxVolumeStatistic->updateForAverageReduction();
        m_boxVolumeStatistic->logFloat(static_cast<float>(volume));
        return;
    }

    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    const PorosityBox box = porosityBoxOf(m_box);
    double nonVoid = 0.0;
    double scaledSum = 0.0;
    particlesInputSlot().forEachConnectedObject([&](ParticleProvider* provider) {
        const float r = static_cast<float>(provider->particleRadius());
        const std::size_t chunks = provider->getNumParticleChunks();
        ParallelUtils::OpList<unsigned char, CreateOverlapSums> list(OMP::get_max_threads(), CreateOverlapSums {});
        list.mapWithLocalData(chunks, [provider, &box, r](std::size_t c, OverlapSums& sums) {
            const ParticleProvider::ParticleChunk chunk = provider->getParticleChunk(c);
            // Throws "Buffer Position does not exist!" or "Buffer has wrong type!" with a critical message; the
            // list passes the first error on to this update.
            const vec3f* positions = chunk.array->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
            if (const auto* cell = dynamic_cast<const RigidParticleSubsampling*>(chunk.array))
                sumChunk<true>(box, r, positions, cell->volumeScales(), chunk.begin, chunk.end, sums);
            else
                sumChunk<false>(box, r, positions, nullptr, chunk.begin, chunk.end, sums);
        });
        list.addFold(
            [&nonVoid, &scaledSum](OverlapSums& sums) {
                nonVoid += sums.nonVoid;
                scaledSum += sums.scaled;
            },
            ParallelUtils::FoldOrdered);
        list.execute();
    });
    const double scaled = scaledSum * m_correctionValue;
    const double elapsed = PreciseTimer::getTimeSince(start);

    const auto log = [](StatisticRegisterItemBase* item, double value) {
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(value));
    };
    log(m_porosityStatistic, (volume - nonVoid) / volume);
    log(m_scaledPorosityStatistic, (volume - scaled) / volume);
    log(m_computeVolumeTiming, elapsed);
    log(m_nonVoidVolumeStatistic, nonVoid);
    log(m_scaledNonVoidVolumeStatistic, scaled);
    log(m_boxVolumeStatistic, volume);
}

void PorositySensor::addProperties()
{
    ParticleSensor::addProperties();
    addProperty(QStringLiteral("correctionValue"), QStringLiteral("sampling correction"), QStringLiteral("General"),
        QStringLiteral("Corrects the automatically computed samling density of solid particles by this factor."),
        false);
}

void PorositySensor::registerStatistics()
{
    ParticleSensor::registerStatistics();
    const auto none = [](const char* name) { return StatisticMetaInfo::Identifier(name, StatisticType::None()); };
    using Scalar = units::dimensionless::scalar;
    using CubicMetres = units::volume::cubic_meters;
    m_porosityStatistic = registerStatistic<Scalar, float>(none("Porosity"), " ");
    m_scaledPorosityStatistic = registerStatistic<Scalar, float>(none("Scaled Porosity"), " ");
    m_computeVolumeTiming = registerTiming<units::time::milliseconds, float>(none("Compute Volume"), " ");
    m_nonVoidVolumeStatistic = registerStatistic<CubicMetres, float>(none("Non-Void Volume"), " ");
    m_scaledNonVoidVolumeStatistic = registerStatistic<CubicMetres, float>(none("Scaled Non-Void Volume"), " ");
    m_boxVolumeStatistic
        = registerStatistic<CubicMetres, float>(StatisticMetaInfo::Identifier("Volume", StatisticType::Sum()), " ");
}

bool PorositySensor::gathersStatsInPostprocessing() const
{
    return true;
}

} // namespace Merix::Core
