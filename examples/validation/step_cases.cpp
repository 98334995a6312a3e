// A liquid at rest at largest time steps far apart: what the pressure solve makes of the small density error a
// column starts with may not depend on the step, and a step that a yield stress's viscosity holds near a
// microsecond may not throw the column apart.
#include "validation.h"

#include <tuple>

namespace Validation {

namespace {

constexpr double kStepColumnSpacing = 0.01;
constexpr int kStepColumnSide = 10;
constexpr double kStepColumnSeconds = 0.05;

struct RestAtStep
{
    /// The largest kinetic energy over the run, over the potential energy above the floor at the start.
    double kineticRatio = 0.0;
    /// The highest particle's largest rise above its start, in spacings.
    double topRise = 0.0;
};

/// A 10 x 10 column flush against the floor and walls of a two-dimensional Box, its step at most `maxStep`; with a
/// yield stress, a Herschel-Bulkley liquid (consistency 1 Pa s) whose viscosity is explicit.
RestAtStep columnAtStep(const QString& folder, const std::string& name, double maxStep, double yieldStress)
{
    const double s = kStepColumnSpacing;
    const double side = kStepColumnSide * s;
    CaseSetup setup;
    setup.name = name;
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(side, 3.0 * side, 10.0 * s);
    setup.block = vec3d(side, side, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * side, 0.0);
    setup.seconds = kStepColumnSeconds;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        // A hundred particles over tens of thousands of steps: more threads than two only wait on each other.
        scene.setIndividualNrOfThreads(true);
        scene.setThreads(2);
        liquid.setMaxTimestep(maxStep);
        if (yieldStress > 0.0) {
            liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
            liquid.setViscosityModel(Core::SphLiquidSolver::ViscosityModel::HerschelBulkley);
            liquid.setDynamicShearViscosity(1.0);
            liquid.setYieldStress(yieldStress);
        }
    };
    std::printf("%s: %d x %d particles flush in a Box, spacing %.2f m, largest step %.0e s, %.2f s\n", name.c_str(),
        kStepColumnSide, kStepColumnSide, s, maxStep, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/step_column_%1_%2").arg(maxStep).arg(yieldStress));
    RestAtStep result;
    double smallestStep = std::numeric_limits<double>::infinity();
    while (run.time() < setup.seconds - 1e-12 && run.withinBudget()) {
        run.step();
        smallestStep = std::min(smallestStep, run.scene().sceneState().m_timeStep);
        result.kineticRatio = std::max(result.kineticRatio, run.kineticEnergy() / run.startPotential());
        result.topRise = std::max(result.topRise, (run.highest() - run.startTop()) / s);
    }
    std::printf("  %d steps, the smallest %.2e s\n", run.steps(), smallestStep);
    reportIntegrity(run, name);
    return result;
}

/// A block falling freely from rest with a largest step of 0.01 s, far above what its speed allows once it falls
/// fast: the step rule keeps every particle's move in a step, its speed at the step's end times the step, within
/// the liquid's CFL number times the spacing, and binds at it. Returns the largest and the last steps' moves over
/// that bound, the smallest of the steps the rule shortened (those a frame's end did not cut), and the block's mean
/// speed at the end over g t: a step longer than the rule allows clips the moves to the bound and the fall falls
/// behind free fall, where a move at the bound's own figure cannot tell it; a shorter one moves less than the bound.
std::tuple<double, double, double, double> fallAtCflStep(const QString& folder)
{
    const double s = 0.02;
    CaseSetup setup;
    setup.name = "block falling at the CFL step";
    setup.spacing = s;
    setup.tank = vec3d(1.0, 2.0, 1.0);
    setup.block = vec3d(6 * s, 6 * s, 6 * s);
    setup.blockCentre = vec3d(0.0, 1.8, 0.0);
    setup.seconds = 0.4;
    setup.addObjects = [](Core::Scene&, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        liquid.setMaxTimestep(0.01);
    };
    std::printf("%s: a block of 6 x 6 x 6 particles falling freely, largest step 0.01 s, %.1f s\n", setup.name.c_str(),
        setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/cfl_fall"));
    const double bound = run.liquid().cfl() * s;
    const double largestStep = run.liquid().maxTimestep();
    double largest = 0.0;
    double last = 0.0;
    // The steps the rule shortened that ran whole: a step that would pass a frame's end stops there.
    double ruled = std::numeric_limits<double>::infinity();
    int ruledSteps = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        const double before = run.time();
        run.step();
        const double dt = run.scene().sceneState().m_timeStep;
        double fastest = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i)
            fastest = std::max(fastest, static_cast<double>(run.velocities()[i].length()));
        last = fastest * dt / bound;
        largest = std::max(largest, last);
        if (dt < (1.0 - 1e-6) * largestStep && std::abs(run.time() - before - dt) < 1e-9 * dt) {
            ruled = std::min(ruled, last);
            ++ruledSteps;
        }
    }
    const double fall = -run.meanVelocity()[1] / (run.gravity() * run.time());
    std::printf("  %d steps, CFL number %.3f: the largest move %.4f of CFL x spacing, the last %.4f, the smallest of "
                "the %d whole steps the rule shortened %.5f; mean speed %.6f of g t\n",
        run.steps(), run.liquid().cfl(), largest, last, ruledSteps, ruled, fall);
    reportIntegrity(run, setup.name);
    return { largest, last, ruled, fall };
}

} // namespace

void restingColumnAtSteps(const QString& folder)
{
    // The numerical time-step limit 0.1 x spacing, the liquid's own step, and a thousandth of it.
    const double steps[2] = { 0.1 * kStepColumnSpacing, 1e-4 * kStepColumnSpacing };
    double ratios[2] = {};
    for (int k = 0; k < 2; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "column at rest, largest step %.0e s", steps[k]);
        const RestAtStep rest = columnAtStep(folder, name, steps[k], 0.0);
        ratios[k] = rest.kineticRatio;
        report(std::string(name) + ": largest kinetic / potential energy", rest.kineticRatio, true, 0.01,
            "at rest from the start: 0");
    }
    // What the column turns into motion (its top layers' settling) is the liquid's, not the step's: within a fifth of
    // the bound at rest.
    report("column at rest: |kinetic / potential energy at 1e-6 s - at 1e-3 s|", std::abs(ratios[1] - ratios[0]), true,
        0.002, "independent of the step: 0");

    // 50 Pa is a twentieth of rho g H: the walls hold the column, the yield stress's apparent viscosity at rest the
    // step near a few microseconds.
    const std::string name = "Herschel-Bulkley column at rest, yield stress 50 Pa, explicit viscosity";
    const RestAtStep yield = columnAtStep(folder, name, 0.1 * kStepColumnSpacing, 50.0);
    report(name + ": largest kinetic / potential energy", yield.kineticRatio, true, 0.01, "at rest from the start: 0");
    report(name + ": largest rise of the top (spacings)", yield.topRise, true, 0.5,
        "at rest in its tank: the top does not rise");

    const auto [largest, last, ruled, fall] = fallAtCflStep(folder);
    report("block falling at the CFL step: largest move in a step / (CFL x spacing)", largest, true, 1.0,
        "the step rule: no particle moves farther in a step");
    report("block falling at the CFL step: last move in a step / (CFL x spacing)", last, false, 0.95,
        "the rule binds once the speed allows less than the largest step: 0.999");
    // Every step the rule shortened, unless a frame's end cut it, is the longest it allows (its 0.999 of the bound,
    // the same at every thread count: the block falls as one); a rule 2 % short reads 0.979.
    report("block falling at the CFL step: smallest move of a whole step the rule shortened / (CFL x spacing)", ruled,
        false, 0.99, "the step rule: the longest step it allows, 0.999");
    report("block falling at the CFL step: |mean speed / g t - 1|", std::abs(fall - 1.0), true, 1e-3,
        "free fall: v = g t, no move clipped");
}

} // namespace Validation
