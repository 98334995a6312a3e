// The snow solver's share of the elastic solve's frame: its statistics owner, the application of the solved Cauchy
// acceleration and the boundary pressure from the stress predicted at the end of the step.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/snow/snow_operators.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/steps/particle_world_state.h"

#include <memory>
#include <optional>

namespace Merix::Core {

SnowSolver& SnowSolver::elasticStatisticsOwner()
{
    if (isMpiWorkerObject())
        if (auto* scene = dynamic_cast<SnowSolver*>(mpiSceneSolver()))
            return *scene;
    return *this;
}

bool SnowSolver::previousElasticSolveWasShort()
{
    SnowSolver& owner = elasticStatisticsOwner();
    const std::optional<float> iterations
        = owner.loadStatisticNew(StatisticMetaInfo::Identifier("Iterations", StatisticType::None()),
            static_cast<float>(owner.sceneTimeOrZero()), true);
    return iterations && *iterations < 1.5f;
}

float SnowSolver::recordedFallbacks()
{
    SnowSolver& owner = elasticStatisticsOwner();
    const FloatRecorder* recorder = owner.statisticsRecorder();
    const std::string name = m_NrOfFallbacksPerformedStatStr.toStdString();
    if (!recorder || !owner.scene() || !recorder->hasSequence(name))
        return 0.0f;
    const TemporalDataSequence<float>* history = recorder->sequence(name).m_data.get();
    if (!history || !history->hasValues())
        return 0.0f;
    const auto t = static_cast<float>(owner.sceneTimeOrZero());
    // The interpolator holds the end values outside the recorded times; there the history has no count.
    if (t < history->timeOf(0) || t > history->timeOf(history->values().size() - 1))
        return 0.0f;
    const float v = TemporalDataSequence<float>::LinearInterpolator {}(*history, t);
    return history->isDefined(v) ? v : 0.0f;
}

void SnowSolver::logElasticStatistic(ElasticStatistic item, double value)
{
    SnowSolver* owner = &elasticStatisticsOwner();
    if (StatisticRegisterItemBase* statistic = owner->m_snowStatistics[item]) {
        statistic->updateForAverageReduction();
        statistic->logFloat(static_cast<float>(value));
    }
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::applyCauchyAcceleration(
    ParticleWorldState& state, const BufferSet::TypedBufferRef<Math::vec3f>& cauchyAccel)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0)
        return list;
    Math::vec3f* accelerations = m_accelerations.data();
    Math::vec3f* guesses = m_initialGuess.data();
    const Math::vec3f* solved = cauchyAccel.data();
    mapSimulationParticles(
        state, { m_accelerations.buffer()->name(), m_initialGuess.buffer()->name() }, {}, list,
        [accelerations, guesses, solved](std::size_t i) {
            const Math::vec3f old = accelerations[i];
            const Math::vec3f c = solved[i];
            const Math::vec3f g = guesses[i];
            for (int k = 0; k < 3; ++k) {
                accelerations[i][k] = c[k] + g[k];
                guesses[i][k] = (c[k] - old[k]) + g[k];
            }
        },
        ParallelUtils::ScheduleHints {});
    return list;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SnowSolver::updateBoundaryPressures(
    ParticleWorldState& state, double dt)
{
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    if (getNumParticles() == 0)
        return list;
    updateSnowNeighborTable();
    float* pressures = m_pressures.data();
    mapSimulationParticles(
        state, { "Pressure" }, { fluidNeighborDependency("Acceleration", 1), fluidNeighborDependency("Velocity", 1) },
        list,
        [this, pressures, dt](std::size_t i) {
            const std::uint8_t outside = i < m_ownNeighbors.size()
                ? m_ownNeighbors[i].m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)
                : 0;
            if (outside == 0) {
                pressures[i] = 0.0f;
                return;
            }
            const matrix33f f = computePredElasticDefGrad(i, dt, VelocityComputer::Known {});
            pressures[i] = extractBoundaryPressure(computeCauchyStress(computeStrain(f), m_plasticDefGradDet[i]));
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    return list;
}

} // namespace Merix::Core
