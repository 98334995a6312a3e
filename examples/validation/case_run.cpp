// The figures beside their targets and the integrity figures of every case.
#include "validation.h"

namespace Validation {

double g_wallBudget = 900.0;
std::vector<std::pair<QByteArray, QString>> g_liquidSettings;
std::vector<std::pair<QByteArray, QString>> g_tankSettings;
double g_damGap = 0.0;
std::vector<Figure> g_figures;

CaseRun::CaseRun(const CaseSetup& setup, const QString& folder)
    : m_setup(setup)
{
    using namespace Core;
    if (!QDir().mkpath(folder + QStringLiteral("/untitled")))
        throw std::runtime_error("Cannot create the folder " + folder.toStdString());
    m_scene = m_handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
    // Up along y before anything is made: the Box then stands on the scene's floor without a turn, and the
    // scene's gravity points down y.
    m_scene->setCameraUpAxis(Constants::CameraUpAxis::AXIS_Y);
    m_liquid = dynamic_cast<SphLiquidSolver*>(
        m_scene->createObject(setup.liquidType, QStringLiteral("Liquid"), Constants::InitMode::New, 0));
    auto* tank = dynamic_cast<SphBox*>(
        m_scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Constants::InitMode::New, 0));
    m_tank = tank;
    VolumeSource* source = nullptr;
    if (setup.fillBlock)
        source = dynamic_cast<VolumeSource*>(m_scene->createObject(
            QStringLiteral("Volume Source"), QStringLiteral("Block"), Constants::InitMode::New, 0));
    if (!m_liquid || !tank || (setup.fillBlock && !source))
        throw std::runtime_error("The case's objects could not be created.");
    m_liquid->setSolverDimension(
        setup.twoDimensional ? ParticleSolver::TwoDimensional : ParticleSolver::ThreeDimensional);
    m_liquid->setSpacing(setup.spacing);
    // The splash at an impact would otherwise cost the particles that move too far in one step.
    m_liquid->setOnCFLViolation(ParticleSolver::AdaptTimestep);
    // The liquids' references (rho g d, the masses) take this density, not water's 998.2 that a liquid starts
    // with; snow keeps its own, which its cases read back.
    if (setup.liquidType == QStringLiteral("Merix Solver"))
        m_liquid->setRestDensity(kRestDensity);
    for (const auto& [name, value] : g_liquidSettings)
        if (!m_liquid->setProperty(name.constData(), value))
            throw std::runtime_error(
                "The liquid has no setting " + name.toStdString() + " that takes " + value.toStdString() + ".");
    for (const auto& [name, value] : g_tankSettings)
        if (!tank->setProperty(name.constData(), value))
            throw std::runtime_error(
                "The tank has no setting " + name.toStdString() + " that takes " + value.toStdString() + ".");
    tank->setScale(setup.tank);
    tank->setPosition(vec3d(0.0, 0.5 * setup.tank[1], 0.0));
    if (setup.turn != 0.0)
        tank->setOrientation(Math::eulerd(0.0, setup.turn, 0.0));
    tank->updateWorldTransform();
    if (source) {
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(setup.block);
        source->setPosition(setup.blockCentre);
        if (setup.turn != 0.0)
            source->setOrientation(Math::eulerd(0.0, setup.turn, 0.0));
        source->updateWorldTransform();
    }
    for (const auto& entry : m_scene->nodes())
        if (auto* gravity = dynamic_cast<Gravity*>(entry.second))
            m_gravity = gravity->gravity();

    if (setup.addObjects)
        setup.addObjects(*m_scene, *m_liquid);
    SceneState& state = m_scene->sceneState();
    state.m_isSimulating = true;
    state.m_isRunning = true;
    m_handler.prepareCurrentSceneForSimulation(true);
    // The source fills the block with the first step.
    step();
    m_startCount = m_liquid->getNumParticles();
    m_startPotential = potentialEnergy();
    m_startTop = highest();
}

void CaseRun::step()
{
    m_handler.updateSimAndSynchronizeSceneState(true, {});
    ++m_steps;
    const std::size_t n = m_liquid->getNumParticles();
    if (m_setup.fillBlock && m_startCount > 0)
        m_lost = std::max(m_lost, n > m_startCount ? n - m_startCount : m_startCount - n);
    else if (!m_setup.fillBlock)
        m_dropped += m_previousCount > n ? m_previousCount - n : 0;
    m_previousCount = n;
    watchParticles();
    if (time() >= m_nextProgress) {
        m_nextProgress += 0.1;
        std::printf("    %.3f s simulated: %d steps, time step %.2e s, %.0f s so far\n", time(), m_steps,
            m_scene->sceneState().m_timeStep,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count());
        std::fflush(stdout);
    }
}

void CaseRun::watchParticles()
{
    const vec3f* x = positions();
    const auto* ids = m_liquid->particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
    const float unknown = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < count(); ++i) {
        const unsigned int id = ids[i];
        if (id >= m_fates.size()) {
            m_fates.resize(id + 1, Fate::Inside);
            m_lastPositions.resize(id + 1, vec3f(unknown, unknown, unknown));
            m_planeCrossings.resize(id + 1, unknown);
        }
        // Read in the tank's own frame, where its walls lie across the axes.
        const vec3f here = m_setup.turn == 0.0 ? x[i] : inTank(x[i]);
        const vec3f before = m_lastPositions[id];
        m_lastPositions[id] = here;
        if (m_fates[id] != Fate::Inside)
            continue;
        if (withinWallPlanes(here))
            m_planeCrossings[id] = unknown;
        else if (withinWallPlanes(before))
            m_planeCrossings[id] = static_cast<float>(crossingHeight(before, here, 0.0));
        if (inside(here))
            continue;
        const bool overTop = leftOverTop(before, here, m_planeCrossings[id]);
        m_fates[id] = overTop ? Fate::OverTop : Fate::ThroughWall;
        Exit& first = overTop ? m_firstOverTop : m_firstThroughWall;
        if (first.time < 0.0)
            first = { time(), here, m_planeCrossings[id] };
        ++(overTop ? m_overTop : m_throughWalls);
    }
}

double CaseRun::crossingHeight(const vec3f& before, const vec3f& now, double beyond) const
{
    double crossing = 1.0;
    for (int axis : { 0, 2 }) {
        if (axis == 2 && m_setup.twoDimensional)
            continue;
        const double face = 0.5 * m_setup.tank[axis] + beyond;
        const double from = before[axis];
        const double to = now[axis];
        if (std::abs(to) > face && to != from)
            crossing = std::min(crossing, ((to > 0.0 ? face : -face) - from) / (to - from));
    }
    return before[1] + crossing * (now[1] - before[1]);
}

bool CaseRun::leftOverTop(const vec3f& before, const vec3f& now, float planeCrossing) const
{
    const double tolerance = 0.25 * m_setup.spacing;
    const double rim = m_setup.tank[1] - tolerance;
    const bool finite = std::isfinite(now[0]) && std::isfinite(now[1]) && std::isfinite(now[2]);
    if (!finite)
        return false;
    // Within a quarter spacing of the walls' top row the particle passes their rim: where it crossed their plane
    // (having slid down their outside within the quarter spacing a face allows), or where it crossed the face that
    // far out.
    if (planeCrossing >= rim)
        return true;
    if (now[1] < -tolerance)
        return false;
    // A particle seen first outside has only its height now.
    if (!(std::isfinite(before[0]) && std::isfinite(before[1]) && std::isfinite(before[2])) || !inside(before))
        return now[1] >= rim;
    return crossingHeight(before, now, tolerance) >= rim;
}

CaseRun::~CaseRun()
{
    m_handler.finishSimulation();
}

void report(const std::string& name, double value, bool atMost, double target, const std::string& reference)
{
    const bool passed = std::isfinite(value) && (atMost ? value <= target : value >= target);
    g_figures.push_back({ name, value, atMost ? "<=" : ">=", target, reference, passed });
    std::printf("  %-62s %12.5g   target %s %-10.4g %-6s %s\n", name.c_str(), value, atMost ? "<=" : ">=", target,
        passed ? "ok" : "MISSED", reference.c_str());
    std::fflush(stdout);
}

void inform(const std::string& name, double value, const std::string& reference)
{
    std::printf("  %-62s %12.5g   reported             %s\n", name.c_str(), value, reference.c_str());
    std::fflush(stdout);
}

void reportIntegrity(CaseRun& run, const std::string& name)
{
    for (const auto& [exit, how] : { std::pair { &run.firstThroughWall(), "through a wall or the floor" },
             std::pair { &run.firstOverTop(), "over the open top" } })
        if (exit->time >= 0.0) {
            std::printf("  first particle %s at %.3f s: (%.4f, %.4f, %.4f) m", how, exit->time, exit->position[0],
                exit->position[1], exit->position[2]);
            if (std::isfinite(exit->planeCrossing))
                std::printf(", across the walls' plane at y = %.4f m", exit->planeCrossing);
            std::printf("\n");
        }
    report(name + ": share of the planned run simulated", run.time() / run.setup().seconds, false, 1.0 - 1e-6,
        "the whole run, within the time budget");
    report(name + ": particles deleted by the solver", static_cast<double>(run.liquid().numDeletedParticles()), true,
        0.0, "mass conservation: none");
    report(name + ": particles lost from the count", static_cast<double>(run.lost()), true, 0.0,
        "mass conservation: none");
    report(name + ": particles through a wall or the floor", static_cast<double>(run.throughWalls()), true, 0.0,
        "impermeable walls: none");
    inform(name + ": particles that left over the open top", static_cast<double>(run.overTop()),
        "a Box is open at the top: counted, not a fault");
}

double latestStatistic(
    const Core::SphLiquidSolver& solver, const std::string& name, const Core::StatisticTypeInfoInterface& type)
{
    if (const Core::StatisticRegisterItemBase* item
        = solver.getBaseByIdentifier(Core::StatisticMetaInfo::Identifier(name, type)))
        for (const auto& [key, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace Validation
