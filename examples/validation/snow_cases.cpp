// Snow against linear elasticity.
#include "validation.h"

namespace Validation {

/// Case 8, a snow column of 8 x 16 x 8 particles standing on the floor of a wide Box (free at its sides) under
/// gravity, with the implicit elastic solve: its own shortening and its first longitudinal mode against linear
/// elasticity. The snow is kept in its elastic range (critical compression and stretch 0.9, the plastic determinant
/// accumulated, not taken from the density, so that J_p stays 1 and the moduli are the settings' E and nu).
/// - At rest: the distance between the mean heights of the top and the bottom layer, averaged over five periods of
///   the oscillation that the load starts, shortens by the integral of rho g (H - y) / E between the two layers'
///   centres, rho g (H - s) H / (2 E) (rho g H^2 / (2 E) over the whole column of height H), within 10 %.
/// - Given the first mode's velocity shape, -v0 sin(pi y / (2 H)) with v0 = 0.05 m/s, the same distance oscillates
///   at the period of a rod fixed at its base and free at its top, T = 4 H / sqrt(E / rho), within 10 %: the mean
///   time between upward crossings of its mean over the run.
/// - Both runs: every step's elastic solve iterates and its average velocity error stays below its tolerance.
void snowColumn(const QString& folder, bool kicked)
{
    const double s = 0.01;
    const int across = 8;
    const int high = 16;
    const double youngModulus = 20000.0;
    CaseSetup setup;
    setup.name = kicked ? "snow column, first mode" : "snow column at rest";
    setup.liquidType = QStringLiteral("Snow solver");
    setup.spacing = s;
    setup.tank = vec3d(0.3, 0.5, 0.3);
    setup.block = vec3d(across * s, high * s, across * s);
    setup.blockCentre = vec3d(0.0, 0.5 * high * s, 0.0);
    double rho = 0.0;
    double nu = 0.0;
    setup.addObjects = [&](Core::Scene&, Core::SphLiquidSolver& liquid) {
        auto* snow = dynamic_cast<Core::SnowSolver*>(&liquid);
        if (!snow || !snow->setProperty("youngModulus", youngModulus) || !snow->setProperty("criticalCompression", 0.9)
            || !snow->setProperty("criticalStretch", 0.9) || !snow->setProperty("useSphForPlasticDet", false))
            throw std::runtime_error("The snow's settings could not be written.");
        rho = snow->restDensity();
        nu = snow->poissonsRatio();
    };
    const double height = high * s;
    CaseRun run(setup, folder + (kicked ? QStringLiteral("/snow_column_mode") : QStringLiteral("/snow_column")));
    // The snow's density is known once the case has made it.
    const double period = 4.0 * height / std::sqrt(youngModulus / rho);
    setup.seconds = 0.1 + 5.0 * period;
    run.setSeconds(setup.seconds);
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, E %.0f Pa, nu %.2f, rho0 %.0f kg/m^3, on the floor of "
                "a 0.3 x 0.3 m Box, %.2f s (first mode's period %.4f s)\n",
        setup.name.c_str(), across, high, across, s, youngModulus, nu, rho, setup.seconds, period);

    const std::size_t n = run.count();
    const vec3f* x0 = run.positions();
    const auto* ids0 = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    std::vector<unsigned int> topIds;
    std::vector<unsigned int> bottomIds;
    for (std::size_t i = 0; i < n; ++i) {
        if (x0[i][1] > run.startTop() - 0.5 * s)
            topIds.push_back(ids0[i]);
        if (x0[i][1] < lowest + 0.5 * s)
            bottomIds.push_back(ids0[i]);
    }
    std::sort(topIds.begin(), topIds.end());
    std::sort(bottomIds.begin(), bottomIds.end());
    const auto span = [&] {
        const vec3f* x = run.positions();
        const auto* id = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        double top = 0.0;
        double bottom = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (std::binary_search(topIds.begin(), topIds.end(), id[i]))
                top += x[i][1];
            if (std::binary_search(bottomIds.begin(), bottomIds.end(), id[i]))
                bottom += x[i][1];
        }
        return top / static_cast<double>(topIds.size()) - bottom / static_cast<double>(bottomIds.size());
    };
    const double startSpan = span();
    if (kicked) {
        auto* v = run.liquid().particles()->getTypedBuffer<vec3f>("Velocity")->typedData();
        const vec3f* x = run.positions();
        for (std::size_t i = 0; i < n; ++i)
            v[i][1]
                -= static_cast<float>(0.05 * std::sin(0.5 * std::numbers::pi * (x[i][1] - lowest + 0.5 * s) / height));
    }

    std::vector<double> times;
    std::vector<double> spans;
    double worstError = 0.0;
    double fewestIterations = std::numeric_limits<double>::infinity();
    const double tolerance = dynamic_cast<Core::SnowSolver&>(run.liquid()).elasticTolerance();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        times.push_back(run.time());
        spans.push_back(span());
        const double error = latestStatistic(run.liquid(), "Velocity Error", Core::StatisticType::Average());
        const double iterations = latestStatistic(run.liquid(), "Iterations", Core::StatisticType::None());
        worstError = std::max(worstError, std::isfinite(error) ? error : std::numeric_limits<double>::infinity());
        fewestIterations = std::min(fewestIterations, std::isfinite(iterations) ? iterations : 0.0);
    }
    // The window: whole periods after the first 0.1 s.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < times.size(); ++k)
        if (times[k] > 0.1 && times[k] <= 0.1 + 5.0 * period + 1e-9) {
            sum += spans[k];
            ++count;
        }
    const double mean = count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
    if (!kicked) {
        const double expected = rho * run.gravity() * (height - s) * height / (2.0 * youngModulus);
        std::printf("  layer centres %.5f m apart at the start, %.5f m on average (%.2e m shorter; rho g H^2 / (2 E) "
                    "of the whole column %.2e m)\n",
            startSpan, mean, startSpan - mean, rho * run.gravity() * height * height / (2.0 * youngModulus));
        // Measured 1.0569 on 1 to 15 threads alike: the bounds sit near it, so that a stiffness 5 % off (1.105 or
        // 1.009) misses.
        report(setup.name + ": shortening / rho g (H - s) H / (2 E)", (startSpan - mean) / expected, false, 1.03,
            "linear elasticity: 1 (the column's 1.057)");
        report(setup.name + ": shortening / rho g (H - s) H / (2 E) ", (startSpan - mean) / expected, true, 1.085,
            "linear elasticity: 1 (the column's 1.057)");
    } else {
        // Upward crossings of the mean over the whole run, linearly interpolated.
        double overall = 0.0;
        for (double v : spans)
            overall += v;
        overall /= static_cast<double>(std::max<std::size_t>(1, spans.size()));
        std::vector<double> crossings;
        for (std::size_t k = 1; k < spans.size(); ++k)
            if (spans[k - 1] < overall && spans[k] >= overall)
                crossings.push_back(
                    times[k - 1] + (times[k] - times[k - 1]) * (overall - spans[k - 1]) / (spans[k] - spans[k - 1]));
        const double measured = crossings.size() > 1
            ? (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1)
            : std::numeric_limits<double>::quiet_NaN();
        std::printf("  %zu upward crossings of the mean span %.5f m: period %.4f s (4 H / sqrt(E / rho) %.4f s)\n",
            crossings.size(), overall, measured, period);
        report(setup.name + ": period / 4 H sqrt(rho / E)", measured / period, false, 0.9, "rod, fixed-free: 1");
        report(setup.name + ": period / 4 H sqrt(rho / E) ", measured / period, true, 1.1, "rod, fixed-free: 1");
    }
    report(setup.name + ": fewest elastic iterations of a step", fewestIterations, false, 1.0, "the solve runs");
    report(setup.name + ": largest average velocity error / tolerance", worstError / tolerance, true, 1.0 - 1e-9,
        "converged: < 1");
    reportIntegrity(run, setup.name);
}

/// Case 8b, a block of very soft snow (Young modulus 1000 Pa, 10 x 10 x 10 particles at 0.025 m) dropped from
/// `drop` above the floor of a Box with the default "Stress" boundary model, on `threads` threads. The snow cannot
/// raise a boundary pressure against the impact that would stop it at the floor, and it compacts to about 1.8 times
/// its rest density (as under "Impulse"): the boundary's non-penetration keeps every particle centre an eighth of a
/// spacing off the floor's boundary particles, none goes through, and none is deleted.
void softSnowDrop(const QString& folder, double drop, int threads)
{
    const double s = 0.025;
    const int across = 10;
    const double youngModulus = 1000.0;
    CaseSetup setup;
    setup.name = "soft snow dropped " + std::to_string(static_cast<int>(std::lround(drop * 100.0))) + " cm, "
        + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    setup.liquidType = QStringLiteral("Snow solver");
    setup.spacing = s;
    setup.tank = vec3d(0.5, 0.5, 0.5);
    setup.block = vec3d::filled(across * s);
    setup.blockCentre = vec3d(0.0, drop + 0.5 * across * s, 0.0);
    // Through the impact (the fall takes sqrt(2 drop / g)) and the squash that follows.
    setup.seconds = std::sqrt(2.0 * drop / kGravity) + 0.3;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        auto* snow = dynamic_cast<Core::SnowSolver*>(&liquid);
        if (!snow || !snow->setProperty("youngModulus", youngModulus))
            throw std::runtime_error("The snow's settings could not be written.");
        scene.setIndividualNrOfThreads(true);
        scene.setThreads(threads);
    };
    std::printf("%s: %d^3 particles, spacing %.3f m, E %.0f Pa, boundary model \"Stress\", dropped %.2f m onto the "
                "floor of a 0.5 m Box, %.2f s\n",
        setup.name.c_str(), across, s, youngModulus, drop, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/soft_snow_%1_%2").arg(drop).arg(threads));
    double lowest = std::numeric_limits<double>::infinity();
    double fastest = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const vec3f* x = run.positions();
        const vec3f* v = run.velocities();
        for (std::size_t i = 0; i < run.count(); ++i) {
            lowest = std::min(lowest, static_cast<double>(x[i][1]));
            fastest = std::max(fastest, static_cast<double>(-v[i][1]));
        }
    }
    std::printf("  lowest particle centre %.4f m (%.2f spacings) above the floor's face, fastest downward %.2f m/s\n",
        lowest, lowest / s, fastest);
    report(setup.name + ": lowest particle centre over the floor / spacing", lowest / s, false, 0.12,
        "non-penetration of the boundary layer: 0.125");
    reportIntegrity(run, setup.name);
}

} // namespace Validation
