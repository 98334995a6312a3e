// The settings a user changes first, each held against physics in one small case: a setting at two values or an
// object present and absent, and the effect's direction and size against an analytic result or a conservation law.
#include "validation.h"

#include <tuple>

namespace Validation {

namespace {

Core::VolumeSource& blockSource(Core::Scene& scene)
{
    for (const auto& entry : scene.nodes())
        if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
            return *source;
    throw std::runtime_error("The case has no volume source.");
}

/// Stokes' first problem in the frame of the liquid: a layer sliding at U over a floor at rest, without gravity, so
/// that only viscosity moves momentum. u(y, t) = U erf(y / (2 sqrt(nu t))), y from the floor, in the middle half of
/// the layer. With `implicitStep` > 0 the viscosity is implicit at that step. Returns the run's mean time step.
double shearLayer(const QString& folder, double kinematicViscosity, double implicitStep = 0.0,
    std::pair<double, double> profileViscosity = { 0.0, std::numeric_limits<double>::infinity() })
{
    const bool implicit = implicitStep > 0.0;
    const double s = 0.02;
    const double speed = 0.1;
    const double width = 20 * s;
    const double depth = 30 * s;
    // The boundary layer 2 sqrt(nu t) grows to ten spacings.
    const double duration = 25.0 * s * s / kinematicViscosity;
    CaseSetup setup;
    setup.name = std::string(implicit ? "implicit viscosity" : "viscosity") + ", nu "
        + QString::number(kinematicViscosity).toStdString() + " m^2/s";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(width + 30 * s, depth + 10 * s, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.seconds = duration;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        liquid.setViscosityModel(Core::SphLiquidSolver::ViscosityModel::Newtonian);
        liquid.setDynamicShearViscosity(kinematicViscosity * kRestDensity);
        liquid.setDynamicBulkViscosity(0.0);
        if (implicit) {
            liquid.setImplicitViscosityEnabled(true);
            liquid.setMaxTimestep(implicitStep);
        }
        blockSource(scene).setVelocity(vec3d(speed, 0.0, 0.0));
    };
    std::printf("%s: %.0f x %.0f particles sliding at %.2f m/s over the floor, %.3f s\n", setup.name.c_str(), width / s,
        depth / s, speed, duration);
    CaseRun run(
        setup, folder + QStringLiteral("/viscosity_%1%2").arg(implicit ? "implicit_" : "").arg(kinematicViscosity));
    const double start = run.time();
    double largestStep = 0.0;
    while (run.time() - start < duration - 1e-9 && run.withinBudget()) {
        run.step();
        largestStep = std::max(largestStep, run.scene().sceneState().m_timeStep);
    }
    const double t = run.time() - start;
    const double spread = 2.0 * std::sqrt(kinematicViscosity * t);
    // The layers' mean velocities in the middle half of the layer, which has moved by U t at most.
    constexpr int kLayers = 10;
    std::array<double, kLayers> sum {};
    std::array<double, kLayers> height {};
    std::array<int, kLayers> n {};
    const vec3f* x = run.positions();
    const vec3f* v = run.velocities();
    double centre = 0.0;
    for (std::size_t i = 0; i < run.count(); ++i)
        centre += x[i][0];
    centre /= static_cast<double>(std::max<std::size_t>(run.count(), 1));
    double scatter = 0.0;
    for (std::size_t i = 0; i < run.count(); ++i) {
        const int layer = static_cast<int>(std::floor(x[i][1] / s));
        if (std::abs(x[i][0] - centre) > 0.25 * width || layer < 0 || layer >= kLayers)
            continue;
        sum[layer] += v[i][0];
        height[layer] += x[i][1];
        ++n[layer];
        scatter = std::max(scatter, std::abs(v[i][0] - speed * std::erf(x[i][1] / spread)) / speed);
    }
    double worst = 0.0;
    for (int layer = 0; layer < kLayers; ++layer) {
        if (n[layer] == 0) {
            worst = std::nan("");
            break;
        }
        const double y = height[layer] / n[layer];
        worst = std::max(worst, std::abs(sum[layer] / n[layer] - speed * std::erf(y / spread)) / speed);
    }
    // The viscosity the profile shows: nu' whose erf profile fits the particles of the middle half in the lowest
    // twenty layers best (least squares; golden-section search over log nu' within a factor of four).
    const auto misfit = [&](double nu) {
        const double width = 2.0 * std::sqrt(nu * t);
        double sum = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (std::abs(x[i][0] - centre) > 0.25 * width || !(x[i][1] >= 0.0f) || x[i][1] >= 20 * s)
                continue;
            const double d = v[i][0] - speed * std::erf(x[i][1] / width);
            sum += d * d;
        }
        return sum;
    };
    double low = std::log(0.25 * kinematicViscosity);
    double high = std::log(4.0 * kinematicViscosity);
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int k = 0; k < 60; ++k) {
        const double a = high - golden * (high - low);
        const double b = low + golden * (high - low);
        if (misfit(std::exp(a)) < misfit(std::exp(b)))
            high = b;
        else
            low = a;
    }
    const double fitted = std::exp(0.5 * (low + high)) / kinematicViscosity;
    std::printf("  %d steps, largest step %.3g s, t = %.4f s; the profile's viscosity %.5f of nu\n", run.steps(),
        largestStep, t, fitted);
    reportIntegrity(run, setup.name);
    report(setup.name + ": lowest ten layers' mean velocity, largest erf deviation / U", worst, true,
        implicit ? 0.05 : 0.03, "Stokes' first problem: u = U erf(y / 2 sqrt(nu t))");
    inform(setup.name + ": largest single particle's erf deviation / U", scatter, "the particles' scatter");
    // The profile's viscosity carries the resolution's own bias, which the bounds hold within a few per cent of
    // what it reads (docs/decisions/validation.md): an amount a twentieth off fails them.
    const std::string source = "Stokes' first problem at the viscosity set, the resolution's bias measured";
    report(setup.name + ": the profile's viscosity / nu", fitted, false, profileViscosity.first, source);
    report(setup.name + ": the profile's viscosity / nu (at most)", fitted, true, profileViscosity.second, source);
    return t / (run.steps() - 1);
}

/// A square column H = 10 spacings high on the floor of a wide Box under gravity, implicit viscosity (the yield
/// stress's apparent viscosity at rest, yield stress x stress growth exponent, is far beyond an explicit step): a
/// vertical cut of a yield-stress material stands while rho g H <= 2 tau_y (the lower bound of its critical height)
/// and fails once rho g H > 3.83 tau_y (the upper bound). Returns the spread of its base after 0.2 s, in spacings.
double heap(const QString& folder, double heightOverYield)
{
    const double s = 0.01;
    const double side = 10 * s;
    const double yieldStress = heightOverYield > 0.0 ? kRestDensity * kGravity * side / heightOverYield : 0.0;
    CaseSetup setup;
    setup.name = yieldStress > 0.0
        ? "Herschel-Bulkley column, rho g H = " + QString::number(heightOverYield).toStdString() + " tau_y"
        : "Newtonian column";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(60 * s, 30 * s, 1.0);
    setup.block = vec3d(side, side, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * side, 0.0);
    setup.seconds = 0.2;
    setup.addObjects = [&](Core::Scene&, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        liquid.setViscosityModel(yieldStress > 0.0 ? Core::SphLiquidSolver::ViscosityModel::HerschelBulkley
                                                   : Core::SphLiquidSolver::ViscosityModel::Newtonian);
        liquid.setDynamicShearViscosity(1.0);
        liquid.setYieldStress(yieldStress);
        liquid.setImplicitViscosityEnabled(true);
    };
    std::printf("%s: %.0f x %.0f particles, yield stress %.1f Pa, consistency 1 Pa s, %.2f s\n", setup.name.c_str(),
        side / s, side / s, yieldStress, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/column_%1").arg(heightOverYield));
    const auto width = [&run] {
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < run.count(); ++i)
            least = std::min(least, static_cast<double>(run.positions()[i][0]));
        return run.largestX() - least;
    };
    const double startWidth = width();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const double spread = (width() - startWidth) / s;
    std::printf("  %d steps, the base spread by %.3f spacings, the top fell by %.3f spacings\n", run.steps(), spread,
        (run.startTop() - run.highest()) / s);
    reportIntegrity(run, setup.name);
    if (heightOverYield > 0.0 && heightOverYield <= 2.0)
        report(setup.name + ": spread of the base [spacings]", spread, true, 1.0,
            "a vertical cut stands while rho g H <= 2 tau_y");
    else if (heightOverYield > 3.83)
        report(setup.name + ": spread of the base [spacings]", spread, false, 2.0,
            "a vertical cut fails once rho g H > 3.83 tau_y");
    else
        inform(setup.name + ": spread of the base [spacings]", spread, "a liquid without yield stress collapses");
    return spread;
}

/// The largest distance of a particle from the liquid's centroid plus half a spacing, over the radius of the sphere of
/// the liquid's volume: 1 for a sphere, 1.34 for a cube of 10 x 10 x 10 particles.
double cornerRatio(const CaseRun& run)
{
    const vec3f* x = run.positions();
    const std::size_t n = run.count();
    const vec3d centre = run.meanPosition();
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        largest = std::max(largest,
            std::sqrt(std::pow(x[i][0] - centre[0], 2) + std::pow(x[i][1] - centre[1], 2)
                + std::pow(x[i][2] - centre[2], 2)));
    const double s = run.setup().spacing;
    const double radius = std::cbrt(3.0 * static_cast<double>(n) * s * s * s / (4.0 * std::numbers::pi));
    return (largest + 0.5 * s) / radius;
}

/// A cube of liquid without gravity: cohesion draws it towards the sphere of least surface, without it the cube keeps
/// its corners. Returns the corner ratio after `seconds`.
double cohesiveCube(const QString& folder, double cohesion, double seconds)
{
    const double s = 0.01;
    const double side = 10 * s;
    CaseSetup setup;
    setup.name = "cube without gravity, cohesion " + QString::number(cohesion).toStdString() + " N/m";
    setup.spacing = s;
    setup.tank = vec3d(6 * side, 6 * side, 6 * side);
    setup.block = vec3d(side, side, side);
    setup.blockCentre = vec3d(0.0, 3 * side, 0.0);
    setup.seconds = seconds;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(cohesion > 0.0 ? Core::SphLiquidSolver::CohesionModel::PotentialForce
                                               : Core::SphLiquidSolver::CohesionModel::None);
        liquid.setCohesion(cohesion);
    };
    std::printf("%s: 10 x 10 x 10 particles, %.2f s\n", setup.name.c_str(), seconds);
    CaseRun run(setup, folder + QStringLiteral("/cohesion_%1").arg(cohesion));
    const double start = cornerRatio(run);
    while (run.time() < seconds - 1e-9 && run.withinBudget())
        run.step();
    const double end = cornerRatio(run);
    std::printf("  %d steps, corner ratio %.4f at the start, %.4f at the end\n", run.steps(), start, end);
    reportIntegrity(run, setup.name);
    if (cohesion > 0.0)
        report(setup.name + ": largest radius / equal-volume sphere's radius", end, true, 1.1,
            "least surface: the sphere's 1 (the cube's 1.34), within 0.1");
    else
        report(setup.name + ": largest radius / equal-volume sphere's radius", end, false, start - 0.01,
            "no surface tension: the cube keeps its corners");
    return end;
}

/// A drop of `across`³ particles without gravity, cohesion `cohesion` N/m: once round, the mean pressure of its
/// particles within half its radius of its centre, averaged over the last tenth of a second of `seconds`. Returns
/// the pressure and the radius of the sphere of its volume.
std::pair<double, double> dropPressure(
    const QString& folder, const std::array<int, 3>& across, double cohesion, double seconds)
{
    const double s = 0.01;
    const double side = *std::max_element(across.begin(), across.end()) * s;
    CaseSetup setup;
    const std::string shape = across[0] == across[1] && across[1] == across[2]
        ? std::to_string(across[0]) + "^3"
        : std::to_string(across[0]) + " x " + std::to_string(across[1]) + " x " + std::to_string(across[2]);
    setup.name = "drop of " + shape + " particles without gravity, cohesion " + QString::number(cohesion).toStdString()
        + " N/m";
    setup.spacing = s;
    setup.tank = vec3d(5 * side, 5 * side, 5 * side);
    setup.block = vec3d(across[0] * s, across[1] * s, across[2] * s);
    setup.blockCentre = vec3d(0.0, 2.5 * side, 0.0);
    setup.seconds = seconds;
    // Two threads, whatever the machine: a drop of a few hundred particles gains nothing from more, and the figures
    // below read the same on every machine (measured on 1 to 15 threads, docs/decisions/validation.md).
    const int allowed = Core::OMP::get_max_threads();
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::PotentialForce);
        liquid.setCohesion(cohesion);
        scene.setIndividualNrOfThreads(true);
        scene.setThreads(std::min(2, allowed));
    };
    std::printf("%s: %.2f s\n", setup.name.c_str(), seconds);
    CaseRun run(setup,
        folder
            + QStringLiteral("/drop_pressure_%1_%2_%3_%4").arg(across[0]).arg(across[1]).arg(across[2]).arg(cohesion));
    const double radius = std::cbrt(3.0 * static_cast<double>(run.count()) * s * s * s / (4.0 * std::numbers::pi));
    double sum = 0.0;
    int samples = 0;
    while (run.time() < seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() < seconds - 0.1)
            continue;
        const vec3d centre = run.meanPosition();
        double pressure = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            const vec3f& x = run.positions()[i];
            const double r = std::sqrt(
                std::pow(x[0] - centre[0], 2) + std::pow(x[1] - centre[1], 2) + std::pow(x[2] - centre[2], 2));
            if (r < 0.5 * radius) {
                pressure += run.pressures()[i];
                ++n;
            }
        }
        if (n > 0) {
            sum += pressure / n;
            ++samples;
        }
    }
    const double mean = samples > 0 ? sum / samples : std::nan("");
    std::printf("  %d steps, radius %.4f m, inner pressure %.2f Pa over the last 0.1 s\n", run.steps(), radius, mean);
    reportIntegrity(run, setup.name);
    Core::OMP::set_num_threads(allowed);
    return { mean, radius };
}

/// Laplace's law between drops of the same liquid without gravity, cohesion 10 N/m: a smaller drop's inner pressure
/// exceeds a larger one's by 2 sigma (1 / R1 - 1 / R2), whatever pressure the pairwise attraction adds to both alike.
/// A drop of 8^3 particles settles into one packing or another, and its inner pressure with it, by about 2 % of that
/// bulk pressure (a tenth of the difference), differently at each thread count: twelve small drops of 7 to 9
/// particles a side against one of 16^3 average that out. The bulk pressure itself, inside the drop of 16^3, is the
/// attraction's amount: held at 10 and at 20 N/m.
void laplacePressure(const QString& folder)
{
    const double s = 0.01;
    const double cohesion = 10.0;
    const auto [large, largeRadius] = dropPressure(folder, { 16, 16, 16 }, cohesion, 0.4);
    constexpr std::array<std::array<int, 3>, 12> kSmall { { { 8, 8, 8 }, { 7, 8, 9 }, { 9, 8, 7 }, { 8, 9, 8 },
        { 7, 9, 9 }, { 9, 9, 7 }, { 8, 8, 9 }, { 9, 7, 8 }, { 8, 7, 7 }, { 7, 7, 9 }, { 9, 9, 9 }, { 7, 7, 7 } } };
    double sum = 0.0;
    for (const std::array<int, 3>& across : kSmall) {
        const auto [small, smallRadius] = dropPressure(folder, across, cohesion, 0.4);
        const double laplace = 2.0 * cohesion * (1.0 / smallRadius - 1.0 / largeRadius);
        std::printf("  %.2f Pa between the drops, 2 sigma (1/R1 - 1/R2) = %.2f Pa: %.4f\n", small - large, laplace,
            (small - large) / laplace);
        sum += (small - large) / laplace;
    }
    const double mean = sum / static_cast<double>(kSmall.size());
    // The pairwise potential's coefficient is surface tension only roughly: measured 1.22-1.27 of Laplace's
    // difference on 1 to 15 threads (a single drop of 8^3 read 1.11-1.48).
    const std::string name = "twelve drops of 7-9 particles a side and one of 16^3, cohesion 10 N/m: mean inner "
                             "pressure difference / 2 sigma (1/R1 - 1/R2)";
    const std::string source = "Laplace's law: 1 (the potential model's 1.22-1.27)";
    report(name, mean, false, 1.15, source);
    report(name + " (at most)", mean, true, 1.34, source);
    // The attraction's bulk pressure scales as sigma / h: 2.24 sigma / h inside the drop of 16^3 (measured 2.233-2.249
    // on 1 to 6 threads), and twice the coefficient twice that (1.993).
    const auto [twice, twiceRadius] = dropPressure(folder, { 16, 16, 16 }, 2.0 * cohesion, 0.4);
    const std::string bulk = "drop of 16^3 particles, cohesion 10 N/m: inner pressure x spacing / sigma";
    const std::string model = "the potential model's bulk pressure, 2.24 sigma / h";
    report(bulk, large * s / cohesion, false, 2.17, model);
    report(bulk + " (at most)", large * s / cohesion, true, 2.31, model);
    const std::string ratio = "drop of 16^3 particles: inner pressure at 20 N/m / at 10 N/m";
    report(ratio, twice / large, false, 1.96, "the attraction follows sigma: 2");
    report(ratio + " (at most)", twice / large, true, 2.04, "the attraction follows sigma: 2");
}

/// A drop hanging from the underside of a plate: with the plate's adhesion it stays, without it falls freely,
/// y = g t^2 / 2. Returns how far the drop's centre fell, in spacings.
double hangingDrop(const QString& folder, double adhesion, double seconds)
{
    const double s = 0.01;
    const double side = 6 * s;
    const double ceiling = 0.4;
    CaseSetup setup;
    setup.name = "drop under a plate, the plate's adhesion " + QString::number(adhesion).toStdString();
    setup.spacing = s;
    setup.tank = vec3d(0.3, 0.5, 0.3);
    setup.block = vec3d(side, side, side);
    setup.blockCentre = vec3d(0.0, ceiling - 0.5 * side, 0.0);
    setup.seconds = seconds;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        // Far above water's 0.072: the capillary force of a 6 cm drop then exceeds its weight.
        liquid.setCohesion(20.0);
        auto* plate = dynamic_cast<Core::SphCuboid*>(
            scene.createObject(QStringLiteral("Cuboid"), QStringLiteral("Plate"), Core::Constants::InitMode::New, 0));
        if (!plate)
            throw std::runtime_error("No plate could be made.");
        plate->setRigidType(Core::Rigid::stationary);
        plate->setAdhesion(adhesion);
        plate->setScale(vec3d(0.2, 0.02, 0.2));
        plate->setPosition(vec3d(0.0, ceiling + 0.01, 0.0));
        plate->updateWorldTransform();
    };
    std::printf("%s: 6 x 6 x 6 particles, %.2f s\n", setup.name.c_str(), seconds);
    CaseRun run(setup, folder + QStringLiteral("/adhesion_%1").arg(adhesion));
    const double start = run.meanPosition()[1];
    // The second half of the run: the drop let go of the plate well before it, if it did.
    double halfTime = -1.0;
    double halfVelocity = 0.0;
    while (run.time() < seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (halfTime < 0.0 && run.time() >= 0.5 * seconds) {
            halfTime = run.time();
            halfVelocity = run.meanVelocity()[1];
        }
    }
    const double fall = start - run.meanPosition()[1];
    const double acceleration = -(run.meanVelocity()[1] - halfVelocity) / (run.time() - halfTime);
    std::printf("  %d steps, the centre fell %.5f m, its acceleration over the second half %.5f m/s^2\n", run.steps(),
        fall, acceleration);
    reportIntegrity(run, setup.name);
    if (adhesion <= 0.0)
        report(setup.name + ": |acceleration over the second half / g - 1|", std::abs(acceleration / kGravity - 1.0),
            true, 0.01, "free fall once it let go: a = g");
    return fall / s;
}

/// The drop under the plate at adhesion coefficients around the one whose pull on it equals its weight (between 0.4
/// and 0.5 for this drop at 1 to 3 threads: it falls 2.6-2.9 spacings at 0.4, 0.8-0.9 at 0.45 and rises 0.5-0.7 at
/// 0.5), so that the amount of the plate's pull is held, not only its presence: a pull a tenth weaker lets the drop
/// fall at 0.5, a tenth stronger holds it at 0.4.
void adhesionAmount(const QString& folder)
{
    const std::string name = "drop under a plate, the plate's adhesion ";
    report(name + "0: fall of the drop's centre [spacings]", hangingDrop(folder, 0.0, 0.2), false, 15.0,
        "free fall: g t^2 / 2 = 19.6 spacings in 0.2 s");
    report(name + "0.65: fall of the drop's centre [spacings]", hangingDrop(folder, 0.65, 0.2), true, 1.0,
        "held: adhesion above its weight");
    report(name + "0.5: fall of the drop's centre [spacings]", hangingDrop(folder, 0.5, 0.2), true, 0.25,
        "held: the pull at 0.5 exceeds the drop's weight");
    report(name + "0.4: fall of the drop's centre [spacings]", hangingDrop(folder, 0.4, 0.2), false, 1.5,
        "not held: the pull at 0.4 is below the drop's weight");
}

template <class T>
T& makeObject(Core::Scene& scene, const QString& type, const QString& name)
{
    auto* object = dynamic_cast<T*>(scene.createObject(type, name, Core::Constants::InitMode::New, 0));
    if (!object)
        throw std::runtime_error("No " + type.toStdString() + " could be made.");
    return *object;
}

/// A box domain that deletes the liquid inside it, over the half x > 0 of a block at rest without gravity: exactly
/// the particles inside go, none outside, and the domain records their volume.
void deletionDomain(const QString& folder)
{
    const double s = 0.02;
    const int across = 10;
    CaseSetup setup;
    setup.name = "box domain deleting inside";
    setup.spacing = s;
    setup.tank = vec3d(1.0, 1.0, 1.0);
    setup.block = vec3d(across * s, across * s, across * s);
    setup.blockCentre = vec3d(0.0, 0.5, 0.0);
    setup.seconds = 0.05;
    Core::BoxDomain* domain = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        domain = &makeObject<Core::BoxDomain>(scene, QStringLiteral("Box domain"), QStringLiteral("Deletion"));
        domain->setSimulationDomainRegion(Core::BoundaryDomainVolume::SimulationDomainRegion::Inside);
        domain->setActionToPerform(Core::SimulationDomainBoundary::deleteFluidParticles);
        // From the block's middle plane (between two rows of particles) to beyond its far side.
        domain->setScale(vec3d(0.5, 0.5, 0.5));
        domain->setPosition(vec3d(0.25, 0.5, 0.0));
        domain->updateWorldTransform();
    };
    std::printf("%s: %d x %d x %d particles, the domain over x > 0\n", setup.name.c_str(), across, across, across);
    CaseRun run(setup, folder + QStringLiteral("/box_domain"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const std::size_t planned = static_cast<std::size_t>(across * across * across);
    std::size_t insideLeft = 0;
    for (std::size_t i = 0; i < run.count(); ++i)
        insideLeft += run.positions()[i][0] > 0.0 ? 1 : 0;
    const double removed = static_cast<double>(planned) - static_cast<double>(run.count());
    std::printf("  %d steps, %zu particles left of %zu, %zu of them inside the domain, %.6g m^3 deleted\n", run.steps(),
        run.count(), planned, insideLeft, domain->deletedVolume());
    report(setup.name + ": |particles removed - particles inside|",
        std::abs(removed - 0.5 * static_cast<double>(planned)), true, 0.0, "exactly the particles inside the domain");
    report(setup.name + ": particles left inside the domain", static_cast<double>(insideLeft), true, 0.0, "none");
    report(setup.name + ": |recorded deleted volume / removed particles' volume - 1|",
        std::abs(domain->deletedVolume() / (removed * run.liquid().particleVolume()) - 1.0), true, 1e-6,
        "the domain's statistic");
}

/// A box domain that deletes a solid's particles, connected to the tank, cuts a hole into its wall at the floor
/// beside a block: the liquid runs out through it, and every particle outside the tank is counted as through a wall,
/// none as over the open top (the rule that tells spray over a rim from a leak, held against a real leak).
void holeInAWall(const QString& folder)
{
    const double s = 0.01;
    const int across = 10;
    CaseSetup setup;
    setup.name = "box domain cutting a hole into a wall";
    setup.spacing = s;
    // Twice the block's height: no particle comes near the rim.
    setup.tank = vec3d(0.3, 2 * across * s, across * s);
    setup.block = vec3d(across * s, across * s, across * s);
    setup.blockCentre = vec3d(-0.5 * setup.tank[0] + 0.5 * across * s, 0.5 * across * s, 0.0);
    setup.seconds = 0.3;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
        auto& hole = makeObject<Core::BoxDomain>(scene, QStringLiteral("Box domain"), QStringLiteral("Hole"));
        hole.setSimulationDomainRegion(Core::BoundaryDomainVolume::SimulationDomainRegion::Inside);
        hole.setActionToPerform(Core::SimulationDomainBoundary::deleteRigidParticles);
        // Through the wall at x = -0.15 m, from one spacing above the floor to four, four spacings wide.
        hole.setScale(vec3d(2 * s, 3 * s, 4 * s));
        hole.setPosition(vec3d(-0.5 * setup.tank[0], 2.5 * s, 0.0));
        hole.updateWorldTransform();
        for (const auto& entry : scene.nodes())
            if (auto* tank = dynamic_cast<Core::SphBox*>(entry.second))
                Core::ConnectionSlotInterface::connect_throw(
                    &tank->deletionDomainInputSlot(), &hole.deletionDomainOutputSlot());
    };
    std::printf("%s: %d x %d x %d particles against the wall at x = %.2f m, a hole of 3 x 4 spacings at its foot\n",
        setup.name.c_str(), across, across, across, -0.5 * setup.tank[0]);
    CaseRun run(setup, folder + QStringLiteral("/box_domain_hole"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const double tolerance = 0.25 * s;
    std::size_t outside = 0;
    for (std::size_t i = 0; i < run.count(); ++i) {
        const vec3f& p = run.positions()[i];
        outside += std::abs(p[0]) > 0.5 * setup.tank[0] + tolerance || std::abs(p[2]) > 0.5 * setup.tank[2] + tolerance
                || p[1] < -tolerance
            ? 1
            : 0;
    }
    std::printf("  %d steps, %zu of %zu particles outside the tank at the end\n", run.steps(), outside, run.count());
    report(setup.name + ": share of the planned run simulated", run.time() / setup.seconds, false, 1.0 - 1e-6,
        "the whole run, within the time budget");
    report(setup.name + ": particles outside the tank", static_cast<double>(outside), false, 1.0,
        "liquid runs out through a hole");
    report(setup.name + ": |particles through a wall - particles outside|",
        std::abs(static_cast<double>(run.throughWalls()) - static_cast<double>(outside)), true, 0.0,
        "each one through the wall");
    report(setup.name + ": particles counted over the open top", static_cast<double>(run.overTop()), true, 0.0,
        "none comes near the rim");
    report(setup.name + ": particles deleted by the solver", static_cast<double>(run.liquid().numDeletedParticles()),
        true, 0.0, "a domain that deletes a solid's particles deletes no liquid");
}

/// A block falling freely under gravity past a maximum-velocity condition of 1 m/s: none of it is deleted before its
/// speed g t reaches the threshold, all of it in the step that passes it.
void maximumVelocity(const QString& folder)
{
    const double s = 0.02;
    const double threshold = 1.0;
    CaseSetup setup;
    setup.name = "maximum velocity condition of 1 m/s";
    setup.spacing = s;
    setup.tank = vec3d(1.0, 2.0, 1.0);
    setup.block = vec3d(6 * s, 6 * s, 6 * s);
    setup.blockCentre = vec3d(0.0, 1.5, 0.0);
    setup.seconds = 0.2;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        makeObject<Core::MaximumVelocityCondition>(
            scene, QStringLiteral("Maximum velocity condition"), QStringLiteral("Speed limit"))
            .setVelocityMagnitudeThreshold(threshold);
    };
    std::printf("%s: a block of 6 x 6 x 6 particles falling freely\n", setup.name.c_str());
    CaseRun run(setup, folder + QStringLiteral("/maximum_velocity"));
    // Each step, the speed every particle reaches at its end (the block falls as one: g dt more than before) decides
    // whether the step may delete it.
    std::size_t early = 0;
    std::size_t late = 0;
    double deletedAt = -1.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget() && run.count() > 0) {
        double slowest = std::numeric_limits<double>::infinity();
        double fastest = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            slowest = std::min(slowest, static_cast<double>(run.velocities()[i].length()));
            fastest = std::max(fastest, static_cast<double>(run.velocities()[i].length()));
        }
        const std::size_t count = run.count();
        run.step();
        const double dt = run.scene().sceneState().m_timeStep;
        if (run.count() < count && slowest + kGravity * dt <= threshold)
            early += count - run.count();
        if (run.count() > 0 && fastest + kGravity * dt > threshold * (1.0 + 1e-6))
            late += run.count();
        if (run.count() == 0)
            deletedAt = run.time();
    }
    std::printf("  %d steps, the block deleted in the step ending at %.4f s; v_max / g = %.4f s\n", run.steps(),
        deletedAt, threshold / kGravity);
    report(setup.name + ": particles deleted below v_max", static_cast<double>(early), true, 0.0, "none");
    report(setup.name + ": particles kept above v_max", deletedAt < 0.0 ? std::nan("") : static_cast<double>(late),
        true, 0.0, "none: all of them in the step their speed g t passes v_max");
}

/// A block falling freely with one more field beside the scene's default gravity: over 0.1 s its particles' mean
/// velocity changes by the sum of the accelerations times that time. `field` adds the field and returns the
/// acceleration expected.
void fieldOnFallingBlock(const QString& folder, const QString& label, const std::string& name,
    const std::function<vec3d(Core::Scene&)>& field)
{
    const double s = 0.02;
    CaseSetup setup;
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(2.0, 2.0, 2.0);
    setup.block = vec3d(6 * s, 6 * s, 6 * s);
    setup.blockCentre = vec3d(0.0, 1.8, 0.0);
    setup.seconds = 0.1;
    vec3d expected(0.0, -kGravity, 0.0);
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        if (field)
            expected = field(scene);
    };
    std::printf("%s: a block of 6 x 6 x 6 particles falling freely\n", name.c_str());
    CaseRun run(setup, folder + QStringLiteral("/field_") + label);
    const vec3d before = run.meanVelocity();
    const double start = run.time();
    while (run.time() - start < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const vec3d after = run.meanVelocity();
    const double t = run.time() - start;
    vec3d measured(0.0, 0.0, 0.0);
    double miss = 0.0;
    for (int k = 0; k < 3; ++k) {
        measured[k] = (after[k] - before[k]) / t;
        miss = std::max(miss, std::abs(measured[k] - expected[k]));
    }
    std::printf("  %d steps over %.4f s: mean acceleration (%.5f, %.5f, %.5f) m/s^2, expected (%.5f, %.5f, %.5f)\n",
        run.steps(), t, measured[0], measured[1], measured[2], expected[0], expected[1], expected[2]);
    reportIntegrity(run, name);
    report(name + ": largest component's miss of the acceleration / |a|", miss / expected.length(), true, 1e-3,
        "free fall: dv = a t");
}

/// One particle falling from rest under a drag force of the model "TerminalVelocity" (force factor 1): its speed
/// follows v_t tanh(g t / v_t).
void terminalSpeed(const QString& folder)
{
    const double s = 0.02;
    const double terminal = 1.0;
    CaseSetup setup;
    setup.name = "drag force, terminal velocity 1 m/s";
    setup.spacing = s;
    setup.tank = vec3d(2.0, 2.0, 2.0);
    setup.block = vec3d(s, s, s);
    setup.blockCentre = vec3d(0.0, 1.8, 0.0);
    setup.seconds = 0.5;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        auto& drag = makeObject<Core::DragForce>(scene, QStringLiteral("Drag Force"), QStringLiteral("Drag"));
        drag.setCdCalculation(Core::DragForce::CdCalculation::TerminalVelocity);
        drag.setTerminalVelocity(terminal);
        drag.setAlpha(1.0);
    };
    std::printf("%s: one particle falling from rest\n", setup.name.c_str());
    CaseRun run(setup, folder + QStringLiteral("/drag_terminal"));
    if (run.count() != 1)
        throw std::runtime_error("The drag case should fall as one particle.");
    // The first step made the particle and moved it: the law is taken up at the speed it has then.
    const auto speed = [&run] { return -static_cast<double>(run.velocities()[0][1]); };
    const double origin = std::atanh(std::min(speed() / terminal, 0.999999)) * terminal / kGravity - run.time();
    const auto law = [&] { return terminal * std::tanh(kGravity * (run.time() + origin) / terminal); };
    double worst = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        worst = std::max(worst, std::abs(speed() - law()) / terminal);
    }
    std::printf(
        "  %d steps, speed %.5f m/s at %.3f s, v_t tanh(g t / v_t) = %.5f\n", run.steps(), speed(), run.time(), law());
    reportIntegrity(run, setup.name);
    report(setup.name + ": largest deviation from v_t tanh(g t / v_t) / v_t", worst, true, 0.01,
        "quadratic drag: v = v_t tanh(g t / v_t)");
}

/// Volume sensors over a block of 10 x 10 x 10 particles at rest without gravity, their boxes' faces half a spacing
/// outside the block's outer particles: one over the whole block and one over its half x > 0 read the particles'
/// volume inside them, N s^3.
void volumeSensors(const QString& folder)
{
    const double s = 0.02;
    const int across = 10;
    const double side = across * s;
    CaseSetup setup;
    setup.name = "volume sensor";
    setup.spacing = s;
    setup.tank = vec3d(1.0, 1.0, 1.0);
    setup.block = vec3d(side, side, side);
    setup.blockCentre = vec3d(0.0, 0.5, 0.0);
    setup.seconds = 0.02;
    Core::VolumeSensor* whole = nullptr;
    Core::VolumeSensor* half = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        for (auto [sensor, name, scale, centre] :
            { std::tuple { &whole, "Whole", vec3d(side, side, side), vec3d(0.0, 0.5, 0.0) },
                std::tuple { &half, "Half", vec3d(0.5 * side, side, side), vec3d(0.25 * side, 0.5, 0.0) } }) {
            *sensor
                = &makeObject<Core::VolumeSensor>(scene, QStringLiteral("Volume sensor"), QString::fromLatin1(name));
            if ((*sensor)->particlesInputSlot().size() == 0)
                Core::ConnectionSlotInterface::connect_throw(
                    &(*sensor)->particlesInputSlot(), &liquid.particlesOutputSlot());
            (*sensor)->setScale(scale);
            (*sensor)->setPosition(centre);
            (*sensor)->updateWorldTransform();
        }
    };
    std::printf("%s: %d x %d x %d particles at rest\n", setup.name.c_str(), across, across, across);
    CaseRun run(setup, folder + QStringLiteral("/volume_sensor"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    const double particleVolume = run.liquid().particleVolume();
    std::size_t inHalf = 0;
    for (std::size_t i = 0; i < run.count(); ++i)
        inHalf += run.positions()[i][0] > 0.0 ? 1 : 0;
    std::printf("  %d steps: the whole block's sensor reads %.6g m^3 (%zu particles: %.6g), the half's %.6g m^3 (%zu: "
                "%.6g)\n",
        run.steps(), whole->volume(), run.count(), run.count() * particleVolume, half->volume(), inHalf,
        inHalf * particleVolume);
    reportIntegrity(run, setup.name);
    report(setup.name + " over the block: |volume / (N s^3) - 1|",
        std::abs(whole->volume() / (run.count() * particleVolume) - 1.0), true, 1e-6, "the particles' volume");
    report(setup.name + " over half of it: |volume / (N s^3) - 1|",
        std::abs(half->volume() / (inHalf * particleVolume) - 1.0), true, 1e-6, "the particles' volume inside");
}

/// The liquid's surface mesh from the mesher, with its default settings, around a block of 12 x 12 x 12 particles at
/// rest without gravity: the volume it encloses (the divergence theorem over its triangles, positive when they face
/// outwards) against the particles' N s^3, as the depth of the mesh's faces below the liquid's boundary, half a
/// spacing beyond its outer particles. At 24 across the depth is the same 0.29-0.32 spacing: a resolution's error.
void meshedBlock(const QString& folder)
{
    const double s = 0.02;
    const int across = 12;
    CaseSetup setup;
    setup.name = "surface mesh of a block";
    setup.spacing = s;
    setup.tank = vec3d(1.0, 1.0, 1.0);
    setup.block = vec3d(across * s, across * s, across * s);
    setup.blockCentre = vec3d(0.0, 0.5, 0.0);
    setup.addObjects = [](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
    };
    std::printf("%s: %d x %d x %d particles at rest, the mesher's default settings\n", setup.name.c_str(), across,
        across, across);
    CaseRun run(setup, folder + QStringLiteral("/mesher"));
    Core::IndexedTriMesh mesh;
    const auto outcome = Core::DualContouringMesher::meshParticles(*run.liquid().particlesConst(),
        static_cast<float>(0.5 * s), Core::DualContouringMesher::Settings {}, false, mesh);
    const vec3f* x = mesh.getVertexBuffers().getTypedBuffer<vec3f>("Position")->typedData();
    double enclosed = 0.0;
    for (const Core::TriangleIndexed& t : mesh.getTriangles()) {
        const vec3d a = Math::cast<double>(x[t.first]);
        const vec3d b = Math::cast<double>(x[t.second]);
        const vec3d c = Math::cast<double>(x[t.third]);
        enclosed += a.dot(vec3d::crossProduct(b, c)) / 6.0;
    }
    const double particles = static_cast<double>(run.count()) * run.liquid().particleVolume();
    std::printf("  %zu triangles enclose %.6g m^3; the particles' volume is %.6g m^3\n", mesh.getTriangles().size(),
        enclosed, particles);
    report(setup.name + ": meshing outcome (0: meshed)", static_cast<double>(outcome.outcome), true, 0.0,
        "a mesh of the liquid");
    const double side = across * s;
    // Inside the boundary by the resolution's 0.31 spacing (0.29 at 24 across); a surface moved outward by a
    // spacing's fraction reads a negative depth and a volume over N s^3.
    const double depth = 0.5 * side * (1.0 - std::cbrt(enclosed / particles)) / s;
    report(setup.name + ": enclosed volume / (N s^3)", enclosed / particles, false, 0.75,
        "the liquid's volume: 1, less the resolution's 0.85");
    report(setup.name + ": enclosed volume / (N s^3) (at most)", enclosed / particles, true, 1.0,
        "the liquid's volume: 1, less the resolution's 0.85");
    report(setup.name + ": depth of the faces below the liquid's boundary [spacings]", depth, false, 0.0,
        "inside the liquid's boundary (N s^3), within half a spacing");
    report(setup.name + ": depth of the faces below the liquid's boundary [spacings] (at most)", depth, true, 0.5,
        "inside the liquid's boundary (N s^3), within half a spacing");
}

} // namespace

const QStringList kCapabilityGroups { QStringLiteral("viscosity"), QStringLiteral("heap"), QStringLiteral("cohesion"),
    QStringLiteral("adhesion"), QStringLiteral("domains"), QStringLiteral("fields"), QStringLiteral("sensors"),
    QStringLiteral("mesher") };

void capabilityCases(const QString& folder, const std::function<bool(const QString&)>& runs)
{
    if (runs(QStringLiteral("viscosity"))) {
        // The profile's viscosity measured 1.001, 1.057, 0.972-0.989 and 1.125 (implicit) of the one set.
        shearLayer(folder, 0.01, 0.0, { 0.98, 1.025 });
        shearLayer(folder, 0.04, 0.0, { 1.035, 1.08 });
        // A viscosity at which the explicit limit sets the step: the implicit solve at over twice its mean step.
        const double explicitStep = shearLayer(folder, 0.32, 0.0, { 0.95, 1.01 });
        const double implicitStep = 1e-3;
        shearLayer(folder, 0.32, implicitStep, { 1.10, 1.15 });
        inform("implicit viscosity, nu 0.32 m^2/s: its step / the explicit run's mean step",
            implicitStep / explicitStep, "the step asked for");
    }
    if (runs(QStringLiteral("cohesion"))) {
        cohesiveCube(folder, 0.0, 0.3);
        cohesiveCube(folder, 10.0, 0.3);
        laplacePressure(folder);
    }
    if (runs(QStringLiteral("adhesion")))
        adhesionAmount(folder);
    if (runs(QStringLiteral("domains"))) {
        deletionDomain(folder);
        holeInAWall(folder);
        maximumVelocity(folder);
    }
    if (runs(QStringLiteral("fields"))) {
        fieldOnFallingBlock(folder, QStringLiteral("default"), "default gravity alone", {});
        fieldOnFallingBlock(folder, QStringLiteral("gravity"), "a Gravity object (2, -4.905, 0) m/s^2 beside it",
            [](Core::Scene& scene) {
                makeObject<Core::Gravity>(scene, QStringLiteral("Gravity"), QStringLiteral("More gravity"))
                    .setGravity(vec3d(2.0, -0.5 * kGravity, 0.0));
                return vec3d(2.0, -1.5 * kGravity, 0.0);
            });
        fieldOnFallingBlock(folder, QStringLiteral("acceleration"), "an Acceleration Field (0, 5, 0) m/s^2 beside it",
            [](Core::Scene& scene) {
                makeObject<Core::AccelerationField>(scene, QStringLiteral("Acceleration Field"), QStringLiteral("Lift"))
                    .setDefaultAcceleration(vec3d(0.0, 5.0, 0.0));
                return vec3d(0.0, 5.0 - kGravity, 0.0);
            });
        terminalSpeed(folder);
    }
    if (runs(QStringLiteral("sensors")))
        volumeSensors(folder);
    if (runs(QStringLiteral("mesher")))
        meshedBlock(folder);
    if (runs(QStringLiteral("heap"))) {
        heap(folder, 0.0);
        heap(folder, 8.0);
        heap(folder, 2.0);
    }
}

} // namespace Validation
