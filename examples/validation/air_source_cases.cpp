// Evaporation at water's own prefactor against its formula, the air object's thermal switch, and the rate an area
// source emits by velocity profile and area shape against the rate it is set to.
#include "validation.h"

namespace Validation {

namespace {

constexpr double kAirTemperature = 25.0;
/// The saturation pressure of water at 298.16 K (IAPWS): the liquid and the air are both at 25 °C.
constexpr double kSaturationPressure = 3171.8;

/// What one evaporation run sets: the air's humidity, pressure and wind, the liquid's spacing.
struct EvaporationCase
{
    const char* name;
    double humidity = 0.0;
    double pressure = 101325.0;
    double wind = 0.0;
    double spacing = 0.04;
};

/// What a run measured: the evaporated mass, and the formula's flux (kg / m² s) times the exposed area the liquid
/// reported, integrated over the same steps.
struct EvaporationRun
{
    double evaporated = 0.0;
    double formula = 0.0;
    double area = 0.0;
    double seconds = 0.0;
};

/// A 0.24 m cube resting on the floor of a Box, evaporating at water's prefactor (11) into air at 25 °C over the
/// Box, humidity held. The liquid stands still while it evaporates, so each step's mass against the formula
/// (11 + 19 wind) × 0.622 / pressure × (p_sat − p_sat × humidity) × the liquid's exposed area × the step.
EvaporationRun evaporateCube(const QString& folder, const EvaporationCase& c)
{
    const double edge = 0.24;
    CaseSetup setup;
    setup.name = c.name;
    setup.spacing = c.spacing;
    setup.tank = vec3d(0.6, 0.6, 0.6);
    setup.block = vec3d(edge, edge, edge);
    setup.blockCentre = vec3d(0.0, 0.5 * edge, 0.0);
    Core::Air* air = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
        liquid.thermoSolverFluid()->setTemperature(kAirTemperature, true);
        air = &airOverTank(scene, liquid, setup.tank);
        air->setTemperature(kAirTemperature);
        air->setRelativeHumidity(c.humidity);
        air->setPressure(c.pressure);
        air->setWindSpeed(c.wind);
    };
    CaseRun run(setup, folder);
    Core::SphLiquidSolver& liquid = run.liquid();
    // Switched on once the block is there: a liquid evaporating from the start takes no particles.
    liquid.setPerformEvaporation(true);
    const double flux = (11.0 + 19.0 * c.wind) * 0.622 / c.pressure
        * (kSaturationPressure - kSaturationPressure * c.humidity / 100.0) / 3600.0;
    EvaporationRun result;
    for (int k = 0; k < 5 && run.withinBudget(); ++k) {
        const double t0 = run.time();
        run.step();
        const double dt = run.time() - t0;
        const double area = latestStatistic(liquid, "Exposed Surface Area", Core::StatisticType::Sum());
        result.evaporated
            += latestStatistic(liquid, "Evaporated Volume", Core::StatisticType::None()) * liquid.restDensity();
        result.formula += flux * area * dt;
        result.area = area;
        result.seconds += dt;
    }
    std::printf("  %s: spacing %.2f m, %zu particles, %d steps over %.3f s, exposed area %.4f m^2, evaporated %.5g "
                "kg, formula %.5g kg\n",
        c.name, c.spacing, liquid.getNumParticles(), run.steps(), result.seconds, result.area, result.evaporated,
        result.formula);
    return result;
}

double rate(const EvaporationRun& run)
{
    return run.evaporated / run.seconds;
}

} // namespace

/// Case 10c: evaporation at water's own prefactor (11) follows its formula in dry air, at 50 % humidity, at half
/// the pressure, in a 10 m/s wind and at two spacings: a single-precision particle mass loses about a hundredth of
/// its last place per step there, which each particle keeps until it shows.
void evaporationAgainstFormula(const QString& folder)
{
    std::printf("evaporation at the default prefactor: a 0.24 m cube at 25 °C on a Box's floor under air at 25 °C\n");
    const EvaporationCase cases[] = { { "dry air" }, { "50 % humidity", 50.0 }, { "half the pressure", 0.0, 50662.5 },
        { "10 m/s wind", 0.0, 101325.0, 10.0 }, { "dry air at spacing 0.02 m", 0.0, 101325.0, 0.0, 0.02 } };
    std::vector<EvaporationRun> runs;
    for (const EvaporationCase& c : cases)
        runs.push_back(evaporateCube(folder + QStringLiteral("/evaporation_") + QString::number(runs.size()), c));
    for (std::size_t k = 0; k < runs.size(); ++k)
        report(std::string("evaporation, ") + cases[k].name + ": |evaporated / formula - 1|",
            std::abs(runs[k].evaporated / runs[k].formula - 1.0), true, 1e-3,
            "(11 + 19 v) 0.622 / p (p_sat - p_v) A t");
    const EvaporationRun& dry = runs[0];
    report("evaporation: |rate at 50 % humidity / in dry air - 0.5|", std::abs(rate(runs[1]) / rate(dry) - 0.5), true,
        5e-4, "1 - 0.5 p_sat(air) / p_sat(liquid)");
    report("evaporation: |rate at half the pressure / at 101325 Pa - 2|", std::abs(rate(runs[2]) / rate(dry) - 2.0),
        true, 1e-3, "1 / p");
    report("evaporation: |rate in a 10 m/s wind / in still air - 201 / 11|",
        std::abs(rate(runs[3]) / rate(dry) - 201.0 / 11.0), true, 1e-2, "11 + 19 v");
    // The same cube at half the spacing: the rate follows the exposed area the liquid finds, which is the cube's
    // five free faces to within the surface's resolution (6 and 12 particles across: 4.5 % apart).
    report("evaporation: |rate at spacing 0.02 / at 0.04 - 1|", std::abs(rate(runs[4]) / rate(dry) - 1.0), true, 0.1,
        "the same cube: 1, within the surface's resolution");
    const double faces = 5.0 * 0.24 * 0.24;
    for (const std::size_t k : { std::size_t(0), std::size_t(4) })
        inform(std::string("evaporation, ") + cases[k].name + ": exposed area / the cube's five free faces",
            runs[k].area / faces, "the surface's resolution");
}

/// Case 10d: a block at 30 °C that conducts nothing itself, clear of the walls under air at 20 °C, loses heat
/// through its free surface only while the air object's "thermodynamics" is on; off (its default), the air
/// exchanges no heat.
void heatWithAirSwitchedOnAndOff(const QString& folder)
{
    const double s = 0.02;
    for (const bool on : { false, true }) {
        CaseSetup setup = blockUnderAir(on ? "air thermodynamics on" : "air thermodynamics off", s, 10 * s);
        setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
            withoutGravity(scene);
            conductingLiquid(liquid, 0.0, 30.0);
            for (const auto& entry : scene.nodes())
                if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
                    source->setTemperature(30.0);
            Core::Air& air = airOverTank(scene, liquid, setup.tank);
            air.setTemperature(20.0);
            air.setThermalConductivity(50.0);
            air.setThermodynamicsEnabled(on);
        };
        CaseRun run(setup, folder + (on ? QStringLiteral("/air_switch_on") : QStringLiteral("/air_switch_off")));
        const Core::ThermoSolverFluid& thermo = *run.liquid().thermoSolverFluid();
        const auto heat = [&] {
            const float* t = thermo.temperatures().data();
            double sum = 0.0;
            for (std::size_t i = 0; i < run.count(); ++i)
                sum += static_cast<double>(t[i]);
            return sum * run.particleMass() * run.liquid().heatCapacity();
        };
        const double start = heat();
        for (int k = 0; k < 10 && run.withinBudget(); ++k)
            run.step();
        const double lost = start - heat();
        std::printf("  %s: %zu particles, %d steps, heat content lost %.6g J\n", setup.name.c_str(), run.count(),
            run.steps(), lost);
        if (on)
            report(setup.name + ": heat content lost [J]", lost, false, 1e-9, "> 0: the warm block cools");
        else
            report(setup.name + ": |heat content lost| [J]", std::abs(lost), true, 0.0, "0: the air exchanges none");
    }
}

namespace {

/// One area source run: its shape, profile, the unit it is set in and the correction of its discretisation.
struct SourceCase
{
    const char* name;
    Core::AreaSource::AreaType area;
    Core::AreaSource::VelocityProfile profile;
    Core::AreaSource::InflowUnit unit;
    bool corrected;
    int across;
    /// Whether the rate is judged against the set one; otherwise it is printed beside it.
    bool judged;
};

} // namespace

/// Case 9a: an area source emitting straight down a tall Box without gravity, its opening 10 (or 20) spacings
/// across, set to a volume flow rate or to a speed of 1 m/s (the mean speed of a pipe flow). The rate it emitted
/// (its particles counted, the slope of the count over time once the first layers are out) against the set rate,
/// or the speed times the opening's area: the rectangle and the circle at a set rate and the pipe flow at a set
/// rate or corrected mean speed within 2 %; a circle at a set speed and a pipe flow at a set mean speed without the
/// correction emit what their rings of particles carry, which reach half a spacing past the rim (printed).
void sourceRates(const QString& folder)
{
    using Core::AreaSource;
    const double s = 0.02;
    const double speed = 1.0;
    const SourceCase cases[] = {
        { "rectangle, set rate", AreaSource::Rectangle, AreaSource::Uniform, AreaSource::InflowUnit::volumeFlowRate,
            false, 10, true },
        { "circle, set rate", AreaSource::Circle, AreaSource::Uniform, AreaSource::InflowUnit::volumeFlowRate, false,
            10, true },
        { "pipe flow, set rate", AreaSource::Circle, AreaSource::PipeFlow, AreaSource::InflowUnit::volumeFlowRate,
            false, 10, true },
        { "pipe flow, set rate, 20 across", AreaSource::Circle, AreaSource::PipeFlow,
            AreaSource::InflowUnit::volumeFlowRate, false, 20, true },
        { "circle, set speed", AreaSource::Circle, AreaSource::Uniform, AreaSource::InflowUnit::velocity, false, 10,
            false },
        { "circle, set speed, corrected", AreaSource::Circle, AreaSource::Uniform, AreaSource::InflowUnit::velocity,
            true, 10, true },
        { "pipe flow, set mean speed", AreaSource::Circle, AreaSource::PipeFlow,
            AreaSource::InflowUnit::averageVelocity, false, 10, false },
        { "pipe flow, set mean speed, corrected", AreaSource::Circle, AreaSource::PipeFlow,
            AreaSource::InflowUnit::averageVelocity, true, 10, true },
    };
    std::printf("area sources' emitted rates: openings 10 or 20 spacings of %.2f m across, 1 m/s (mean)\n", s);
    for (const SourceCase& c : cases) {
        const double width = c.across * s;
        const double area = c.area == AreaSource::Rectangle ? width * width : std::numbers::pi * 0.25 * width * width;
        const double setRate = area * speed;
        CaseSetup setup;
        setup.name = std::string("area source, ") + c.name;
        setup.spacing = s;
        setup.fillBlock = false;
        setup.seconds = 0.4;
        // The fastest particles (a pipe's centre, twice the mean) stay clear of the floor within the run.
        setup.tank = vec3d(width + 0.1, 1.1, width + 0.1);
        AreaSource* source = nullptr;
        setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver&) {
            withoutGravity(scene);
            source = dynamic_cast<AreaSource*>(scene.createObject(
                QStringLiteral("Area source"), QStringLiteral("Inflow"), Core::Constants::InitMode::New, 0));
            if (!source)
                throw std::runtime_error("The area source could not be created.");
            source->setVelocityProfile(c.profile);
            if (c.profile != AreaSource::PipeFlow)
                source->setAreaType(c.area);
            source->setInflowUnit(c.unit);
            source->setVolumeFlowRate(setRate);
            source->setInflowSpeed(speed);
            source->setProperty("correctDiscretizationError", c.corrected);
            source->setScale(vec3d(width, width, width));
            source->setPosition(vec3d(0.0, setup.tank[1] - 0.05, 0.0));
            source->updateWorldTransform();
        };
        CaseRun run(setup, folder + QStringLiteral("/source_") + QString::number(&c - cases));
        // The count's slope over time, by least squares: each ring of a pipe flow is emitted on its own grid, so
        // two samples alone would see a ring's layer more or less.
        double st = 0.0, sn = 0.0, stt = 0.0, stn = 0.0, samples = 0.0;
        while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
            run.step();
            if (run.time() < 0.1)
                continue;
            const double t = run.time();
            const auto n = static_cast<double>(run.count());
            st += t;
            sn += n;
            stt += t * t;
            stn += t * n;
            samples += 1.0;
        }
        const double slope = (samples * stn - st * sn) / (samples * stt - st * st);
        const double emitted = slope * run.liquid().particleVolume();
        const double centre = source->maxSpeed();
        std::printf("  %s: %d steps, %zu particles, emitted %.5g m^3/s, set %.5g m^3/s, fastest %.4f m/s\n", c.name,
            run.steps(), run.count(), emitted, setRate, centre);
        const std::string name = setup.name + ": emitted / set rate";
        if (c.judged)
            report(setup.name + ": |emitted / set rate - 1|", std::abs(emitted / setRate - 1.0), true, 0.02,
                "the set rate (v A): 0");
        else
            inform(name, emitted / setRate, "rings to half a spacing past the rim (README)");
        if (c.profile == AreaSource::PipeFlow && c.unit == AreaSource::InflowUnit::volumeFlowRate)
            inform(setup.name + ": centre speed / (2 Q / (pi R^2))", centre / (2.0 * speed),
                "the discretised profile carries the set rate");
        reportIntegrity(run, setup.name);
    }
}

} // namespace Validation
