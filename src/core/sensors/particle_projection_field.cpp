#include "core/sensors/particle_projection_field.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"

#include <QtCore/QDebug>

#include <units.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

const QString kProjectionSettings = QStringLiteral("Settings");
constexpr float kProjectionFloatMax = 3.4028235e38f;

/// One thread's share of the finalisation.
struct FinalizeData
{
    std::uint64_t count = 0;
    float sum = 0.0f;
    float min = kProjectionFloatMax;
    float max = -kProjectionFloatMax;
};
struct CreateFinalizeData
{
    FinalizeData operator()(int) const { return {}; }
};

} // namespace

ParticleProjectionField::ParticleProjectionField(PluginFactory* factory)
    : DataFieldWrapper<float>(factory)
{
    ParticlePostProcessorSlot::Input& particles = particlesInputSlot();
    particles.setNumAllowedConnections(1);
    particles.registerAddCallback([this](ParticleProvider*) { onParticlesConnectionChanged(); });
    particles.registerRemoveCallback([this](ParticleProvider*) { onParticlesConnectionChanged(); });
    enableDisableProperties();
}

ParticleProjectionField::~ParticleProjectionField() = default;

void ParticleProjectionField::onParticlesConnectionChanged()
{
    m_solver = nullptr;
    const ParticlePostProcessorSlot::Input& particles = particlesInputSlot();
    if (particles.size() > 0) {
        ParticleProvider* first = nullptr;
        particles.forEachConnectedObject([&first](ParticleProvider* provider) {
            if (!first)
                first = provider;
        });
        m_solver = dynamic_cast<ParticleSolver*>(first);
    }
    if (!m_solver) {
        resetImageBuffer();
        return;
    }
    m_particleRadius = m_solver->particleRadius();
    m_particleSpacing = particleSpacing();
    setCellSize(m_particleSpacing);
    if (isInitialized())
        update(nullptr, 0.0);
}

void ParticleProjectionField::registerStatistics()
{
    DataFieldWrapper<float>::registerStatistics();
    m_updateTimingItem = registerTiming<units::time::milliseconds, float>(
        StatisticMetaInfo::Identifier("Update Field", StatisticType::None()), " ");
}

void ParticleProjectionField::addProperties()
{
    DataFieldWrapper<float>::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("samplingType"), QStringLiteral("sampling"),
        kProjectionSettings, QStringLiteral("Use either a smoothing kernel or a geometric approach."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("threshold"), QStringLiteral("threshold"), kProjectionSettings,
        QStringLiteral("Threshold for discarding outsmoothed values at the border of a fluid when using kernel-based "
                       "sampling."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::UnitInterval));
}

void ParticleProjectionField::addPropertyGroups()
{
    DataFieldWrapper<float>::addPropertyGroups();
    addTopLevelGroup(kProjectionSettings, true);
}

void ParticleProjectionField::enableDisableProperties()
{
    setShowInPropertyEditor("threshold", m_samplingType == KernelBased);
}

void ParticleProjectionField::setSamplingType(SamplingType type)
{
    m_samplingType = type;
    setLazyUpdateRequired();
    enableDisableProperties();
}

void ParticleProjectionField::setThreshold(double threshold)
{
    m_threshold = threshold;
    setLazyUpdateRequired();
}

double ParticleProjectionField::particleSpacing() const
{
    return 2.0 * m_solver->particleRadius();
}

int ParticleProjectionField::numberOfNeighborCellsToBeChecked() const
{
    const double ratio = particleSpacing() / cellSize();
    return static_cast<int>(std::ceil(m_samplingType == Geometric ? ratio : 2.0 * ratio));
}

void ParticleProjectionField::update(const SceneState*, double)
{
    if (!m_solver || !hasInitializedScene())
        return;
    if (m_samplingType != KernelBased && m_samplingType != Geometric) {
        qCritical().noquote() << "Unhandled sampling type in" << objectName();
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const double s = particleSpacing();
    m_kernelScale = (cellSize() / s) * (cellSize() / s);
    prepareFieldForUpdate();
    initializeField();

    updateWorldTransform();
    m_particleRadius = m_solver->particleRadius();
    m_particleSpacing = particleSpacing();
    const Math::matrix44f toPlane = Math::cast<float>(transform().inverted());
    const int reach = numberOfNeighborCellsToBeChecked();
    const BufferSet& particles = *m_solver->particlesConst();
    const auto* positionColumn = particles.getTypedBuffer<Math::vec3f>("Position", true);
    const std::size_t count = positionColumn ? positionColumn->size() : 0;
    const Math::vec3f* positions = positionColumn ? positionColumn->typedData() : nullptr;
    const double limit = m_samplingType == Geometric ? 0.0 : kernelVal(0.0) * m_threshold;
    FieldEntry* entries = m_field->data().data();
    const int cellsX = m_cellsX;

    {
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        scatter(list, ScatterSetup { toPlane, reach, positions, count, limit });
        list.execute();
    }

    m_maxValue = -kProjectionFloatMax;
    m_minValue = kProjectionFloatMax;
    std::uint64_t totalCount = 0;
    float totalSum = 0.0f;
    {
        ParallelUtils::OpList<unsigned char, CreateFinalizeData> finalize(
            OMP::get_max_threads(), CreateFinalizeData {});
        const std::size_t cells = m_field->data().size();
        finalize.mapWithLocalData(cells, [&](std::size_t n, FinalizeData& local) {
            FieldEntry& entry = entries[n];
            if (!entry.valid)
                return;
            entry.value = finalizeValue(static_cast<int>(n % cellsX), static_cast<int>(n / cellsX));
            ++local.count;
            local.sum += entry.value;
            local.min = std::min(local.min, entry.value);
            local.max = std::max(local.max, entry.value);
        });
        finalize.addFold(
            [&](FinalizeData& local) {
                m_minValue = std::min(m_minValue, local.min);
                m_maxValue = std::max(m_maxValue, local.max);
                totalSum += local.sum;
                totalCount += local.count;
            },
            ParallelUtils::FoldUnordered);
        finalize.execute();
    }
    if (totalCount > 0)
        updateStatistics(totalSum / static_cast<float>(totalCount));
    regenerateImageNow();
    clearLazyUpdateRequired();
    if (m_updateTimingItem) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        m_updateTimingItem->updateForAverageReduction();
        m_updateTimingItem->logFloat(static_cast<float>(ms));
    }
}

void ParticleProjectionField::scatter(ParallelUtils::OpList<>& list, const ScatterSetup& setup)
{
    scatterAs(*this, list, setup);
}

void ParticleProjectionField::logRangeStatistics(float meanValue) const
{
    SensorPlanePropertyStatistics range;
    range.min = m_minValue;
    range.max = m_maxValue;
    range.average = meanValue;
    m_rangeStatistics.log(range);
}

} // namespace Merix::Core
