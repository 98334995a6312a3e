#include "core/sensors/deleted_particles_visualizer.h"

#include "core/buffers/abstract_buffer.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/delete_request.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

BufferSet& recordsOf(ParticleSolver* solver)
{
    if (!solver)
        throwCritical<std::runtime_error>("DeletedParticlesVisualizer::DeletedParticleArray(pSolver): pSolver is null!");
    return solver->getDeletedParticlesSerializer()->recordSet();
}

} // namespace

// --- The array of one solver ----------------------------------------------------------------------------------

DeletedParticlesVisualizer::DeletedParticlesArray::DeletedParticlesArray(
    DeletedParticlesVisualizer* visualizer, ParticleSolver* solver)
    : m_visualizer(visualizer)
    , m_solver(solver)
{
    recordsOf(solver).addUniqueBuffer<Color32>("Color", false, &m_colors, Color32(0, 0, 0, 0));
}

DeletedParticlesVisualizer::DeletedParticlesArray::~DeletedParticlesArray()
{
    if (m_solver && m_colors.buffer())
        recordsOf(m_solver).releaseBuffer(m_colors.buffer());
}

const BufferSet* DeletedParticlesVisualizer::DeletedParticlesArray::particlesConst() const
{
    return m_solver ? &m_solver->getDeletedParticlesSerializer()->recordSet() : nullptr;
}

double DeletedParticlesVisualizer::DeletedParticlesArray::particleRadius() const
{
    return m_solver ? m_solver->particleRadius() * m_visualizer->particleScale() : 0.0;
}

// --- The visualiser -------------------------------------------------------------------------------------------

DeletedParticlesVisualizer::DeletedParticlesVisualizer(PluginFactory* factory)
    : Sensor(factory)
    , m_deletedParticlesSlot(this, this)
{
    addBuiltInSlot(&m_deletedParticlesSlot);
    m_deletedParticlesSlot.setNumAllowedConnections(-1);
    m_colorsByCriterion = { &m_cflViolationColor, &m_stuckColor, &m_highPressureColor };
    m_deletedParticlesSlot.registerAddCallback([this](ParticleSolver* solver) { connectSolver(solver); });
    m_deletedParticlesSlot.registerCleanupCallback([this](ParticleSolver* solver, bool own, bool other) {
        disconnectSolver(solver, own, other);
    });
    QObject::connect(this, &DeletedParticlesVisualizer::particlesChanged, this, [this] { updateAtCurrentState(); });
}

DeletedParticlesVisualizer::~DeletedParticlesVisualizer()
{
    m_arrays.clear();
    m_order.clear();
    m_deletedParticlesSlot.deleteAllConnections(true);
}

DeletedParticlesVisualizer::DeletedParticlesArray* DeletedParticlesVisualizer::arrayOf(ParticleSolver* solver) const
{
    const auto found = m_arrays.find(solver);
    return found == m_arrays.end() ? nullptr : found->second.get();
}

void DeletedParticlesVisualizer::connectSolver(ParticleSolver* solver)
{
    // A failure leaves the solver without an array and its records untouched.
    auto array = std::make_shared<DeletedParticlesArray>(this, solver);
    m_arrays[solver] = std::move(array);
    if (std::find(m_order.begin(), m_order.end(), solver) == m_order.end())
        m_order.push_back(solver);
    updateAtCurrentState();
}

void DeletedParticlesVisualizer::disconnectSolver(ParticleSolver* solver, bool visualizerDestroyed, bool solverDestroyed)
{
    if (visualizerDestroyed)
        return;
    const auto found = m_arrays.find(solver);
    if (found != m_arrays.end()) {
        if (solverDestroyed)
            found->second->forgetSolver();
        m_arrays.erase(found);
    }
    m_order.erase(std::remove(m_order.begin(), m_order.end(), solver), m_order.end());
    updateAtCurrentState();
}

void DeletedParticlesVisualizer::updateAtCurrentState()
{
    if (SceneContext* owner = sceneContext())
        update(&owner->sceneState(), 0.0);
}

void DeletedParticlesVisualizer::update(const SceneState* state, double)
{
    if (!state || !isInitialized())
        return;
    std::vector<std::uint64_t> counts(3, 0);
    for (ParticleSolver* solver : m_order) {
        DeletedParticlesArray* array = arrayOf(solver);
        if (!array || !solver->isInitialized())
            continue;
        updateColorsBuffer(array, state->m_time);
        const std::vector<std::uint64_t> own = solver->getDeletedParticlesSerializer()->getCounters(state->m_time);
        for (std::size_t k = 0; k < counts.size() && k < own.size(); ++k)
            counts[k] += own[k];
    }
    updateStatistics(counts);
    updateCache();
}

void DeletedParticlesVisualizer::updateColorsBuffer(DeletedParticlesArray* array, double time)
{
    const BufferSet& records = *array->particlesConst();
    const auto* criteria = records.getTypedBuffer<std::uint32_t>("Criterion")->typedData();
    const auto* times = records.getTypedBuffer<double>("Time")->typedData();
    Color32* colors = array->colors().data();
    const Color32 palette[3] = { m_cflViolationColor, m_stuckColor, m_highPressureColor };
    const bool restricted = m_restrictLifeTime;
    const double lifeTime = m_lifeTime;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(records.numItems(), [=](std::size_t i) {
        Color32 color = palette[std::min<std::uint32_t>(criteria[i], 2)];
        const bool future = !(times[i] < time);
        const bool expired = restricted && time >= times[i] + lifeTime;
        if (future || expired)
            color.set(color.red(), color.green(), color.blue(), 0);
        colors[i] = color;
    });
    list.execute();
}

void DeletedParticlesVisualizer::updateStatistics(const std::vector<std::uint64_t>& counts)
{
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < m_criterionStatistics.size() && k < counts.size(); ++k) {
        m_criterionStatistics[k]->updateForAverageReduction();
        m_criterionStatistics[k]->logFloat(static_cast<float>(counts[k]));
        total += counts[k];
    }
    if (m_totalStatistic) {
        m_totalStatistic->updateForAverageReduction();
        m_totalStatistic->logFloat(static_cast<float>(total));
    }
}

void DeletedParticlesVisualizer::updateCache()
{
    setCacheInformation(-1, 0, false);
    if (!scene())
        return;
    double earliest = std::numeric_limits<double>::max();
    double latest = -1.0;
    for (const auto& [solver, array] : m_arrays) {
        const BufferSet* records = array->particlesConst();
        if (!records)
            continue;
        const double* times = records->getTypedBuffer<double>("Time")->typedData();
        for (std::size_t i = 0; i < records->numItems(); ++i) {
            earliest = std::min(earliest, times[i]);
            latest = std::max(latest, times[i]);
        }
    }
    // Without records there is no time to convert: the largest double has no frame.
    if (latest < earliest) {
        setCacheInformation(0, 0, false);
        return;
    }
    const FrameMapper& frames = objectFrameMapper();
    setCacheInformation(frames.computeFrameNumber(earliest), frames.computeFrameNumber(latest), false);
}

void DeletedParticlesVisualizer::deleteData(const Utility::DeleteRequest& request)
{
    const double time = scene() ? sceneContext()->sceneState().m_time : 0.0;
    for (ParticleSolver* solver : m_order) {
        DeletedParticlesSerializer& records = *solver->getDeletedParticlesSerializer();
        if (request.operation == Utility::DeleteRequest::CropLeft)
            records.cropBuffersBefore(time);
        else if (request.operation == Utility::DeleteRequest::CropRight)
            records.cropBuffersAfter(time);
    }
    Sensor::deleteData(request);
    updateAtCurrentState();
}

// --- Properties and statistics ---------------------------------------------------------------------------------

void DeletedParticlesVisualizer::registerStatistics()
{
    Sensor::registerStatistics();
    m_criterionStatistics.clear();
    for (auto criterion : { DeletedParticlesSerializer::CflViolation, DeletedParticlesSerializer::StuckParticle,
             DeletedParticlesSerializer::HighPressure })
        m_criterionStatistics.push_back(registerStatistic<units::dimensionless::scalar, float>(
            StatisticMetaInfo::Identifier(
                DeletedParticlesSerializer::statisticName(criterion), StatisticType::Cumulative()),
            " "));
    m_totalStatistic = registerStatistic<units::dimensionless::scalar, float>(
        StatisticMetaInfo::Identifier(
            DeletedParticlesSerializer::totalDeletedStatisticName(), StatisticType::Cumulative()),
        " ");
}

void DeletedParticlesVisualizer::addProperties()
{
    Sensor::addProperties();
    const QString general = QStringLiteral("General");
    const QString criteria = QStringLiteral("Criteria");
    const auto nonNegative = [](PropertyMetaInfo* info, const Units::Unit& unit) {
        info->m_QuantityInfo = Properties::QuantityInfo(
            unit, Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    };
    nonNegative(addProperty(QStringLiteral("scale"), QStringLiteral("scale"), general,
                    QStringLiteral("Particle radius scaling factor."), false),
        Units::Unit::dimensionless());
    addProperty(QStringLiteral("restrictLifeTime"), QStringLiteral("restrict lifetime"), general,
        QStringLiteral("Enables or disables whether a deleted particle should only be visible for a specific time "
                       "duration."),
        false);
    nonNegative(addProperty(QStringLiteral("lifeTime"), QStringLiteral("lifetime"), general,
                    QStringLiteral("Specifies the lifetime of a particle."), false),
        Units::Unit(units::time::seconds {}));
    addProperty(QStringLiteral("CFLViolationColor"), QStringLiteral("CFL violating"), criteria,
        QStringLiteral("Color of CFL violating particles."), false);
    addProperty(QStringLiteral("stuckColor"), QStringLiteral("stuck"), criteria,
        QStringLiteral("Color of stuck particles."), false);
    addProperty(QStringLiteral("highPressureColor"), QStringLiteral("high pressure"), criteria,
        QStringLiteral("Color of High pressure particles."), false);
    setShowInPropertyEditor("color", false);
    setShowInPropertyEditor("excludeFromReflections", false);
}

void DeletedParticlesVisualizer::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), false);
    setPropertyGroupExpanded(QStringLiteral("Appearance"), true);
    addChildGroup(QStringLiteral("Criteria"), QStringLiteral("Appearance"), true);
}

void DeletedParticlesVisualizer::setParticleScale(double scale)
{
    if (scale == m_scale)
        return;
    m_scale = scale;
    Q_EMIT particlesChanged();
}

void DeletedParticlesVisualizer::setRestrictLifeTime(bool restrict)
{
    if (restrict == m_restrictLifeTime)
        return;
    m_restrictLifeTime = restrict;
    setShowInPropertyEditor("lifeTime", restrict);
    updateAtCurrentState();
}

void DeletedParticlesVisualizer::setLifeTime(double seconds)
{
    if (seconds == m_lifeTime)
        return;
    m_lifeTime = seconds;
    Q_EMIT particlesChanged();
}

void DeletedParticlesVisualizer::storeColor(Color32& member, const Color32& color)
{
    if (member == color)
        return;
    member = color;
    Q_EMIT particlesChanged();
}

void DeletedParticlesVisualizer::setCflViolationColor(const Color32& color)
{
    storeColor(m_cflViolationColor, color);
}

void DeletedParticlesVisualizer::setStuckColor(const Color32& color)
{
    storeColor(m_stuckColor, color);
}

void DeletedParticlesVisualizer::setHighPressureColor(const Color32& color)
{
    storeColor(m_highPressureColor, color);
}

} // namespace Merix::Core
