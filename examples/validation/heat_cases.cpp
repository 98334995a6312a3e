// Heat conduction in liquids held in place, implicit conduction, and liquids under ambient air.
#include "validation.h"

namespace Validation {

void withoutGravity(Core::Scene& scene)
{
    for (const auto& entry : scene.nodes())
        if (auto* gravity = dynamic_cast<Core::Gravity*>(entry.second))
            gravity->setGravity(vec3d(0.0, 0.0, 0.0));
}

void conductingLiquid(Core::SphLiquidSolver& liquid, double conductivityFactor, double temperature)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
    // Without gravity a block's edges still drift under its pressures; held in place, only heat moves.
    if (!liquid.setProperty("applyPositionIntegration", false))
        throw std::runtime_error("The liquid cannot be held in place.");
    liquid.setThermodynamicSystemType(Type::Closed);
    liquid.setThermalConductivity(conductivityFactor * kHeatDiffusivity * kRestDensity * liquid.heatCapacity());
    liquid.thermoSolverFluid()->setTemperature(temperature, true);
}

/// The particles of `liquid` with their height above the floor and temperature.
std::vector<std::pair<double, double>> heightsAndTemperatures(Core::SphLiquidSolver& liquid, double halfWidth)
{
    std::vector<std::pair<double, double>> samples;
    const vec3f* x = liquid.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const float* t = liquid.thermoSolverFluid()->temperatures().data();
    for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
        if (std::abs(x[i][0]) <= halfWidth)
            samples.emplace_back(static_cast<double>(x[i][1]), static_cast<double>(t[i]));
    return samples;
}
/// A thermal sensor on the tank of `run`, measuring its liquid.
Core::ThermalSensor* thermalSensorOn(CaseRun& run)
{
    using Core::ConnectionSlotInterface;
    auto* sensor = dynamic_cast<Core::ThermalSensor*>(run.scene().createObject(
        QStringLiteral("Thermal sensor"), QStringLiteral("Floor heat"), Core::Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The thermal sensor could not be created.");
    // Made in the scene, the sensor is joined to the liquid already.
    if (sensor->particlesInputSlot().size() == 0)
        ConnectionSlotInterface::connect_throw(&sensor->particlesInputSlot(), &run.liquid().particlesOutputSlot());
    ConnectionSlotInterface::connect_throw(&sensor->rigidInputSlot(), &run.tank().triangleMeshOutputSlot());
    return sensor;
}

/// The mean heat flux the sensor measures now on the floor's samples within `halfWidth` of the middle: the lowest
/// row of samples there, those below half way to the next row up.
double floorHeatFlux(Core::ThermalSensor& sensor, double halfWidth)
{
    const std::unique_ptr<Core::BufferSet> samples = sensor.exportSampleDataToBufferSet(false, { "HeatFlux" });
    if (!samples || samples->numItems() == 0)
        throw std::runtime_error("The thermal sensor exported nothing.");
    const vec3f* x = samples->getTypedBuffer<vec3f>("Position")->typedData();
    const float* q = samples->getTypedBuffer<float>("HeatFlux")->typedData();
    float lowest = std::numeric_limits<float>::max();
    float second = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth)
            lowest = std::min(lowest, x[i][1]);
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth && x[i][1] > lowest)
            second = std::min(second, x[i][1]);
    const float band = second < std::numeric_limits<float>::max() ? 0.5f * (second - lowest) : 1e-6f;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < samples->numItems(); ++i)
        if (std::abs(x[i][0]) <= halfWidth && x[i][1] < lowest + band && std::isfinite(q[i])) {
            sum += q[i];
            ++n;
        }
    return n ? sum / static_cast<double>(n) : std::nan("");
}


/// Case 8a: a two-dimensional liquid at rest at 80 °C on the floor of a Box held at 20 °C. After the time that moves
/// the front ten coarse spacings (2 sqrt(α t) = 10 s), the temperatures at 1 to 10 coarse spacings above the floor
/// against T = 20 + 60 erf(y / (2 sqrt(α t))), y measured from the floor's boundary particles. Returns the largest
/// deviation as a share of the 60 K difference.
/// With `stepFactor` > 0 the conduction is implicit at that multiple of the explicit limit s² / (8 α) and the profile
/// is held within 5 %.
double heatAgainstWall(const QString& folder, double spacing, double stepFactor)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = spacing;
    const double depth = 30 * kHeatCoarseSpacing;
    const double width = 20 * kHeatCoarseSpacing;
    const bool implicit = stepFactor > 0.0;
    const double implicitStep = stepFactor * s * s / (8.0 * kHeatDiffusivity);
    CaseSetup setup;
    setup.name = (implicit ? "implicit heat against a wall, spacing " : "heat against a wall, spacing ")
        + std::to_string(s);
    setup.twoDimensional = true;
    setup.spacing = s;
    // Side walls five coarse spacings away from the block: out of reach of its particles.
    setup.tank = vec3d(width + 10 * kHeatCoarseSpacing, depth + 10 * kHeatCoarseSpacing, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    const double duration = 25.0 * kHeatCoarseSpacing * kHeatCoarseSpacing / kHeatDiffusivity;
    setup.seconds = duration;
    setup.addObjects = [implicit, implicitStep](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 80.0);
        if (implicit) {
            liquid.setImplicitThermoEnabled(true);
            liquid.setMaxTimestep(implicitStep);
        }
        for (const auto& entry : scene.nodes()) {
            if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
                source->setTemperature(80.0);
            if (auto* box = dynamic_cast<Core::SphBox*>(entry.second)) {
                box->setThermodynamicSystemType(Type::ConstantTemperature);
                box->setTemperature(20.0);
            }
        }
    };
    std::printf("%s: %.0f x %.0f particles, alpha %.4g m^2/s, %.3f s\n", setup.name.c_str(), width / s, depth / s,
        kHeatDiffusivity, duration);
    CaseRun run(setup,
        folder + (implicit ? QStringLiteral("/heat_wall_implicit_%1") : QStringLiteral("/heat_wall_%1"))
                     .arg(static_cast<int>(std::lround(kHeatCoarseSpacing / s))));
    // The source's first step made the particles; conduction runs from the next step on.
    const double start = run.time();
    // A thermal sensor on the tank reads the heat flux into the floor under the middle of the block, held against
    // k ΔT / sqrt(π α t) of the same solution once the front has moved five spacings (2 sqrt(α t) = 5 s).
    Core::ThermalSensor* sensor = implicit ? nullptr : thermalSensorOn(run);
    const double conductivity = run.liquid().thermoSolverFluid()->thermalConductivity();
    const double fluxFrom = 25.0 * s * s / (4.0 * kHeatDiffusivity);
    double worstFlux = 0.0;
    std::size_t fluxSteps = 0;
    const auto nextToWall = [&run, s] {
        double sum = 0.0;
        std::size_t n = 0;
        for (const auto& [y, temperature] : heightsAndTemperatures(run.liquid(), 1e9))
            if (y < s) {
                sum += temperature;
                ++n;
            }
        return n ? sum / static_cast<double>(n) : std::nan("");
    };
    int firstCooling = -1;
    double largestStep = 0.0;
    while (run.time() - start < duration - 1e-9 && run.withinBudget()) {
        run.step();
        largestStep = std::max(largestStep, run.scene().sceneState().m_timeStep);
        if (firstCooling < 0 && nextToWall() < 80.0 - 1e-3)
            firstCooling = run.steps() - 1;
        const double elapsed = run.time() - start;
        if (sensor && elapsed >= fluxFrom) {
            const double analytic = conductivity * 60.0 / std::sqrt(std::numbers::pi * kHeatDiffusivity * elapsed);
            const double measured = floorHeatFlux(*sensor, 0.25 * width);
            worstFlux = std::max(worstFlux, std::abs(measured - analytic) / analytic);
            ++fluxSteps;
        }
    }
    const double t = run.time() - start;
    const double spread = 2.0 * std::sqrt(kHeatDiffusivity * t);
    double worst = 0.0;
    std::size_t compared = 0;
    for (const auto& [y, temperature] : heightsAndTemperatures(run.liquid(), 0.25 * width)) {
        if (y < kHeatCoarseSpacing - 1e-6 || y > 10.0 * kHeatCoarseSpacing + 1e-6)
            continue;
        const double analytic = 20.0 + 60.0 * std::erf(y / spread);
        worst = std::max(worst, std::abs(temperature - analytic) / 60.0);
        ++compared;
    }
    std::printf("  %d steps, t = %.4f s, %zu particles compared\n", run.steps(), t, compared);
    reportIntegrity(run, setup.name);
    report(setup.name + ": steps until the layer next to the wall cools",
        firstCooling < 0 ? std::numeric_limits<double>::infinity() : firstCooling, true, 1.0,
        "the first step after emission");
    if (implicit)
        report(setup.name + ": largest time step / explicit limit s^2/(8 a)",
            largestStep / (s * s / (8.0 * kHeatDiffusivity)), false, 0.999 * stepFactor, "the step asked for");
    report(setup.name + ": largest erf deviation / 60 K", compared > 0 ? worst : std::nan(""), true,
        implicit ? 0.05 : 0.03, "T = 20 + 60 erf(y / 2 sqrt(a t))");
    if (sensor) {
        std::printf("  thermal sensor: %zu steps from 2 sqrt(a t) = 5 spacings on, last mean floor heat flux %.6g W/m^2"
                    " against %.6g\n",
            fluxSteps, floorHeatFlux(*sensor, 0.25 * width),
            conductivity * 60.0 / std::sqrt(std::numbers::pi * kHeatDiffusivity * t));
        report(setup.name + ": thermal sensor's floor heat flux, largest deviation / k dT / sqrt(pi a t)",
            fluxSteps > 0 ? worstFlux : std::nan(""), true, 0.10, "q = k dT / sqrt(pi a t)");
    }
    return worst;
}

/// An air object over the whole tank of `run`'s setup, on the liquid's "Air" input.
Core::Air& airOverTank(Core::Scene& scene, Core::SphLiquidSolver& liquid, const vec3d& tank)
{
    auto* air = dynamic_cast<Core::Air*>(
        scene.createObject(QStringLiteral("Air Object"), QStringLiteral("Air"), Core::Constants::InitMode::New, 0));
    if (!air)
        throw std::runtime_error("No air object could be made.");
    air->setScale(vec3d(2.0 * tank[0], 2.0 * tank[1], 2.0 * tank[2]));
    air->setPosition(vec3d(0.0, 0.5 * tank[1], 0.0));
    Core::ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid.airInputSlot());
    return *air;
}

/// A block of 10 x 6 x 10 spacings centred `centreHeight` above the floor of a tank 20 spacings wide, deep and high.
CaseSetup blockUnderAir(const std::string& name, double s, double centreHeight)
{
    CaseSetup setup;
    setup.name = name;
    setup.spacing = s;
    setup.tank = vec3d(20 * s, 20 * s, 20 * s);
    setup.block = vec3d(10 * s, 6 * s, 10 * s);
    setup.blockCentre = vec3d(0.0, centreHeight, 0.0);
    return setup;
}

/// What the liquid's particles hold, in double precision: "evaporation_mass" less "evaporation_mass_remainder".
double evaporationMass(Core::SphLiquidSolver& liquid)
{
    const auto* column = liquid.particlesConst()->getTypedBuffer<float>("evaporation_mass", true);
    const auto* remainders = liquid.particlesConst()->getTypedBuffer<float>("evaporation_mass_remainder", true);
    if (!column || !column->isEnabled() || !remainders || remainders->size() < column->size())
        return std::nan("");
    double total = 0.0;
    for (std::size_t i = 0; i < column->size(); ++i)
        total += static_cast<double>(column->typedData()[i]) - static_cast<double>(remainders->typedData()[i]);
    return total;
}

/// Case 10a: evaporation and heat exchange of a block at rest under air.
void liquidUnderAir(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = 0.02;
    for (const bool saturated : { false, true }) {
        CaseSetup setup = blockUnderAir(
            saturated ? "saturated air at the liquid's temperature" : "evaporation into dry air", s, 3 * s);
        Core::Air* air = nullptr;
        setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
            withoutGravity(scene);
            liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
            air = &airOverTank(scene, liquid, setup.tank);
            air->setTemperature(25.0);
            if (saturated) {
                air->setRelativeHumidity(100.0);
                conductingLiquid(liquid, 1.0, 25.0);
            } else {
                air->setWaterVaporControlMode(Core::Air::Volume);
                air->setVolume(1.0);
            }
        };
        std::printf("%s\n", setup.name.c_str());
        CaseRun run(setup, folder + (saturated ? QStringLiteral("/air_saturated") : QStringLiteral("/air_dry")));
        Core::SphLiquidSolver& liquid = run.liquid();
        if (saturated) {
            // First the heat exchange (evaporation stops conduction), then evaporation itself.
            for (int k = 0; k < 10; ++k)
                run.step();
            double worst = 0.0;
            const float* t = liquid.thermoSolverFluid()->temperatures().data();
            for (std::size_t i = 0; i < liquid.getNumParticles(); ++i)
                worst = std::max(worst, std::abs(static_cast<double>(t[i]) - 25.0));
            report(setup.name + ": largest temperature change [K]", worst, true, 1e-4, "0: nothing to exchange");
            liquid.setThermodynamicSystemType(Type::None);
        }
        liquid.setPerformEvaporation(true);
        // A prefactor far above water's 11 (case 10c holds water's own rate against its formula).
        liquid.evaporationSolver()->setEvapPrefactor(saturated ? 11.0 : 1.0e5);
        // Each particle starts with the particle mass as its single-precision column stores it.
        const double start
            = static_cast<double>(liquid.getNumParticles()) * static_cast<double>(static_cast<float>(liquid.mass()));
        const double vapourBefore = air->waterVaporMass();
        for (int k = 0; k < 20 && run.withinBudget(); ++k)
            run.step();
        const double lost = start - evaporationMass(liquid);
        const double gained = air->waterVaporMass() - vapourBefore;
        const double recorded
            = latestStatistic(liquid, "Evaporated Volume", Core::StatisticType::Sum()) * liquid.restDensity();
        std::printf("  %d steps, %zu particles, lost %.6g kg, air gained %.6g kg, recorded %.6g kg\n", run.steps(),
            liquid.getNumParticles(), lost, gained, recorded);
        if (saturated) {
            report(setup.name + ": evaporated mass [kg]", std::abs(lost), true, 0.0, "0: saturated air");
            continue;
        }
        report(setup.name + ": mass lost [kg]", lost, false, 1e-9, "> 0");
        report(setup.name + ": |air vapour gained - mass lost| / mass lost", std::abs(gained - lost) / lost, true,
            1e-3, "mass conservation");
        report(setup.name + ": |recorded volume x density - mass lost| / mass lost", std::abs(recorded - lost) / lost,
            true, 1e-3, "the liquid's statistic");
    }
}

/// Case 10b: the heat a block at rest gives to the air over it against the heat content it loses. The liquid
/// conducts nothing itself (conductivity 0; towards the air twice the arithmetic mean keeps the air's) and floats
/// clear of the tank's walls, so that only its free surface exchanges heat. The heat given to the air is computed
/// here from the particles as each step found them: every surface particle inside the air gives
/// −k ΔT × min(0, G_full − Σ_j G(|x_i − x_j|)) × (m / ρ₀) × Δt, G(r) = σ' g(r / h) / r of the liquid's cubic
/// spline and G_full the sum over a complete regular neighbourhood at its spacing.
void heatGivenToAir(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = 0.02;
    const double liquidTemperature = 30.0;
    const double airTemperature = 20.0;
    // Far above real air's 0.026, so that a surface particle cools by many units in the last place each step.
    const double airConductivity = 50.0;
    const int steps = 20;
    // Five spacings from the floor and the walls: out of reach of the tank's boundary particles.
    CaseSetup setup = blockUnderAir("heat given to air", s, 10 * s);
    Core::Air* air = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        withoutGravity(scene);
        conductingLiquid(liquid, 0.0, liquidTemperature);
        liquid.setAverageConductivity(true);
        for (const auto& entry : scene.nodes())
            if (auto* source = dynamic_cast<Core::VolumeSource*>(entry.second))
                source->setTemperature(liquidTemperature);
        air = &airOverTank(scene, liquid, setup.tank);
        air->setTemperature(airTemperature);
        air->setThermodynamicSystemType(Type::ConstantTemperature);
        air->setThermalConductivity(airConductivity);
    };
    std::printf("%s: %.0f x %.0f x %.0f particles at %.0f °C under air at %.0f °C, %d steps\n", setup.name.c_str(),
        setup.block[0] / s, setup.block[1] / s, setup.block[2] / s, liquidTemperature, airTemperature, steps);
    CaseRun run(setup, folder + QStringLiteral("/air_heat"));
    Core::SphLiquidSolver& liquid = run.liquid();
    const Core::ThermoSolverFluid& thermo = *liquid.thermoSolverFluid();
    const auto& kernel = thermo.fluidInteractionKernel();
    const double coefficient = kernel.radiusAgnosticGradientCoefficient();
    const double inverseRadius = kernel.inverseSupportRadius();
    // G(r) = σ' g(r / h) / r with the cubic spline's g(q) = (18 q − 12) q below 1/2, −6 (1 − q)² up to 1.
    const auto term = [&](double r) {
        const double q = r * inverseRadius;
        if (r <= 1e-6 || q >= 1.0)
            return 0.0;
        const double g = q < 0.5 ? (18.0 * q - 12.0) * q : -6.0 * (1.0 - q) * (1.0 - q);
        return coefficient * g / r;
    };
    const double d = kernel.spacing();
    const double full = 8.0 * term(std::sqrt(3.0) * d) + 12.0 * term(std::sqrt(2.0) * d) + 6.0 * term(d);
    // Twice the arithmetic mean of the two conductivities.
    const double k = 2.0 * 0.5 * (liquid.thermalConductivity() + airConductivity);
    const double reach = 1.0 / inverseRadius;
    const double particleMass = static_cast<double>(static_cast<float>(liquid.mass()));
    const double c = liquid.heatCapacity();
    const std::size_t n = liquid.getNumParticles();
    const auto heatContent = [&] {
        const float* t = thermo.temperatures().data();
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            sum += particleMass * c * static_cast<double>(t[i]);
        return sum;
    };
    const double start = heatContent();
    const std::vector<float> first(thermo.temperatures().data(), thermo.temperatures().data() + n);
    double given = 0.0;
    std::size_t surface = 0;
    int done = 0;
    for (; done < steps && run.withinBudget(); ++done) {
        const std::vector<vec3f> x(run.positions(), run.positions() + n);
        const std::vector<float> before(thermo.temperatures().data(), thermo.temperatures().data() + n);
        const double t0 = run.time();
        run.step();
        const double dt = run.time() - t0;
        // The surface as this step's preparation found it; the particles do not move.
        const auto* column = liquid.particlesConst()->getTypedBuffer<bool>("isOnSurface", true);
        if (!column || column->size() < n)
            throw std::runtime_error("The liquid keeps no surface flags.");
        const bool* onSurface = column->typedData();
        surface = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!onSurface[i] || !air->isInside(x[i]))
                continue;
            ++surface;
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double r = static_cast<double>((x[i] - x[j]).length());
                if (r < reach)
                    sum += term(r);
            }
            const double deficit = std::min(0.0, full - sum);
            const double rate = k * (static_cast<double>(before[i]) - airTemperature) * deficit;
            given -= rate * particleMass / liquid.restDensity() * dt;
        }
    }
    if (done == steps)
        run.setSeconds(run.time());
    const double lost = start - heatContent();
    // Without conduction a particle inside the block keeps its temperature.
    double interior = 0.0;
    const auto* flags = liquid.particlesConst()->getTypedBuffer<bool>("isOnSurface", true);
    for (std::size_t i = 0; i < n; ++i)
        if (!flags->typedData()[i])
            interior = std::max(interior,
                std::abs(static_cast<double>(thermo.temperatures().data()[i]) - static_cast<double>(first[i])));
    std::printf("  %d steps, t = %.4f s, %zu particles, %zu on the surface; heat content lost %.6g J, given to the "
                "air %.6g J\n",
        run.steps(), run.time(), n, surface, lost, given);
    reportIntegrity(run, setup.name);
    report(setup.name + ": heat content lost [J]", lost, false, 1e-9, "> 0: the warm block cools");
    report(setup.name + ": largest temperature change inside the block [K]", interior, true, 0.0, "0: no conduction");
    report(setup.name + ": |heat given to air - heat content lost| / lost", std::abs(given - lost) / lost, true, 0.01,
        "-k dT (G_full - sum G) m/rho dt");
}

/// Case 8b: two liquids at rest meeting at a plane, 80 °C below and 20 °C above, the upper one four times as
/// conductive (same density and heat capacity). The contact temperature of two semi-infinite bodies is
/// T_i = (e1 T1 + e2 T2) / (e1 + e2), e = sqrt(k rho c), and each side follows T_i + (T_k - T_i) erf(d / 2 sqrt(a_k t))
/// at the distance d from the plane: each layer next to the plane gives an estimate of T_i.
void heatAtInterface(const QString& folder)
{
    const double s = kHeatCoarseSpacing;
    const double depth = 30 * s;
    const double width = 20 * s;
    const double ratio = 4.0;
    CaseSetup setup;
    setup.name = "heat across a liquid interface";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(width + 10 * s, 2.0 * depth + 10 * s, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    const double duration = 25.0 * s * s / (ratio * kHeatDiffusivity);
    setup.seconds = duration;
    Core::MerixSolver* upper = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        using namespace Core;
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 80.0);
        for (const auto& entry : scene.nodes())
            if (auto* lowerSource = dynamic_cast<VolumeSource*>(entry.second))
                lowerSource->setTemperature(80.0);
        upper = dynamic_cast<MerixSolver*>(scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Upper liquid"), Constants::InitMode::New, 0));
        auto* source = dynamic_cast<VolumeSource*>(scene.createObject(
            QStringLiteral("Volume Source"), QStringLiteral("Upper block"), Constants::InitMode::New, 0));
        if (!upper || !source)
            throw std::runtime_error("The upper liquid could not be created.");
        upper->setSolverDimension(ParticleSolver::TwoDimensional);
        upper->setSpacing(s);
        upper->setOnCFLViolation(ParticleSolver::AdaptTimestep);
        conductingLiquid(*upper, ratio, 20.0);
        // A new source feeds the scene's first liquid; this one feeds the upper liquid.
        ConnectionSlotInterface& emitter = source->particleEmitterOutputSlot();
        while (emitter.size() > 0)
            ConnectionSlotInterface::disconnect(&emitter, emitter.getConnection(0));
        ConnectionSlotInterface::connect_throw(
            &source->particleEmitterOutputSlot(), &upper->particleEmitterInputSlot());
        source->setTemperature(20.0);
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(vec3d(width, depth, 1.0));
        source->setPosition(vec3d(0.0, 1.5 * depth, 0.0));
        source->updateWorldTransform();
    };
    std::printf("%s: two blocks of %.0f x %.0f particles, alpha %.4g and %.4g m^2/s, %.3f s\n", setup.name.c_str(),
        width / s, depth / s, kHeatDiffusivity, ratio * kHeatDiffusivity, duration);
    CaseRun run(setup, folder + QStringLiteral("/heat_interface"));
    const double start = run.time();
    while (run.time() - start < duration - 1e-9 && run.withinBudget())
        run.step();
    const double t = run.time() - start;
    const double e1 = 1.0;
    const double e2 = std::sqrt(ratio);
    const double contact = (e1 * 80.0 + e2 * 20.0) / (e1 + e2);
    // The mean of each side's layer next to the plane, and the contact temperature its erf profile gives.
    const auto estimate = [&](Core::SphLiquidSolver& liquid, double layerHeight, double alpha, double far) {
        double sum = 0.0;
        std::size_t n = 0;
        for (const auto& [y, temperature] : heightsAndTemperatures(liquid, 0.25 * width))
            if (std::abs(y - layerHeight) < 0.25 * s) {
                sum += temperature;
                ++n;
            }
        const double mean = n ? sum / static_cast<double>(n) : std::nan("");
        const double e = std::erf(0.5 * s / (2.0 * std::sqrt(alpha * t)));
        std::printf("  layer at %.3f m: %zu particles, mean %.3f °C\n", layerHeight, n, mean);
        return (mean - far * e) / (1.0 - e);
    };
    const double lower = estimate(run.liquid(), depth - 0.5 * s, kHeatDiffusivity, 80.0);
    const double above = upper ? estimate(*upper, depth + 0.5 * s, ratio * kHeatDiffusivity, 20.0) : std::nan("");
    const double measured = 0.5 * (lower + above);
    std::printf("  %d steps, t = %.4f s; contact temperature from below %.3f, from above %.3f, analytic %.3f °C\n",
        run.steps(), t, lower, above, contact);
    reportIntegrity(run, setup.name);
    report(setup.name + ": contact temperature error / 60 K", std::abs(measured - contact) / 60.0, true, 0.03,
        "(e1 T1 + e2 T2) / (e1 + e2)");
}

/// Case 10a: a two-dimensional liquid at 20 °C and a solid volume at 80 °C on top of it, both held in place in a Box
/// that exchanges no heat, both conducting implicitly at ten times the liquid's explicit limit. Over 100 steps the
/// total heat content of the two stays within 0.1 % of its start while the solid cools and the liquid warms.
void heatOfLiquidAndSolidVolume(const QString& folder)
{
    using Type = Core::ThermoEnums::ThermodynamicSystemType;
    const double s = kHeatCoarseSpacing;
    const double depth = 10 * s;
    const double width = 10 * s;
    const int steps = 100;
    const double dt = 10.0 * s * s / (8.0 * kHeatDiffusivity);
    CaseSetup setup;
    setup.name = "liquid under a solid volume, implicit";
    setup.twoDimensional = true;
    setup.spacing = s;
    setup.tank = vec3d(width + 10 * s, 2.0 * depth + 10 * s, 1.0);
    setup.block = vec3d(width, depth, 1.0);
    setup.blockCentre = vec3d(0.0, 0.5 * depth, 0.0);
    setup.seconds = steps * dt;
    Core::SolidVolumeSolver* solid = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        using namespace Core;
        withoutGravity(scene);
        conductingLiquid(liquid, 1.0, 20.0);
        liquid.setImplicitThermoEnabled(true);
        liquid.setMaxTimestep(dt);
        for (const auto& entry : scene.nodes())
            if (auto* lower = dynamic_cast<VolumeSource*>(entry.second))
                lower->setTemperature(20.0);
        solid = dynamic_cast<SolidVolumeSolver*>(scene.createObject(
            QStringLiteral("Solid Volume Solver"), QStringLiteral("Block"), Constants::InitMode::New, 0));
        auto* source = dynamic_cast<SolidVolumeSource*>(scene.createObject(
            QStringLiteral("Solid Volume Source"), QStringLiteral("Solid block"), Constants::InitMode::New, 0));
        if (!solid || !source)
            throw std::runtime_error("The solid volume could not be created.");
        // The box as placed here, not fitted to a solid's mesh.
        source->setAutomaticResize(false);
        solid->setSolverDimension(ParticleSolver::TwoDimensional);
        solid->setSpacing(s);
        solid->setThermodynamicSystemType(Type::Closed);
        solid->setImplicitThermoEnabled(true);
        solid->setMaxTimestep(dt);
        ConnectionSlotInterface& emitter = source->particleEmitterOutputSlot();
        while (emitter.size() > 0)
            ConnectionSlotInterface::disconnect(&emitter, emitter.getConnection(0));
        ConnectionSlotInterface::connect_throw(&source->particleEmitterOutputSlot(), &solid->particleEmitterInputSlot());
        source->setTemperature(80.0);
        source->setFillType(VolumeComponent::all);
        source->setFillMethod(VolumeSource::uniform);
        source->setScale(vec3d(width, depth, 1.0));
        source->setPosition(vec3d(0.0, 1.5 * depth, 0.0));
        source->updateWorldTransform();
    };
    std::printf("%s: two blocks of %.0f x %.0f particles, %d steps of at most %.4f s (10 x the explicit limit)\n",
        setup.name.c_str(), width / s, depth / s, steps, dt);
    CaseRun run(setup, folder + QStringLiteral("/heat_solid_volume"));
    const auto meanOf = [](const Core::ThermoBaseSolver& thermo, std::size_t count) {
        double sum = 0.0;
        const float* t = thermo.temperatures().data();
        for (std::size_t i = 0; i < count; ++i)
            sum += t[i];
        return count ? sum / static_cast<double>(count) : std::nan("");
    };
    Core::SphLiquidSolver& liquid = run.liquid();
    const auto heat = [&] {
        const std::size_t n = liquid.getNumParticles();
        const std::size_t m = solid ? solid->getNumParticles() : 0;
        const Core::ThermoSolverFluid& water = *liquid.thermoSolverFluid();
        double total = static_cast<double>(n) * water.totalHeatContent(meanOf(water, n), liquid.mass());
        if (solid) {
            const Core::ThermoSolverSolidVolume& block = *solid->thermoSolverSolidVolume();
            const float* t = block.temperatures().data();
            const float* scales = block.volumeScaleFactors().data();
            const double particleMass = solid->particleVolume() * solid->restDensity();
            for (std::size_t i = 0; i < m; ++i)
                total += block.totalHeatContent(t[i], particleMass * (scales ? scales[i] : 1.0f));
        }
        return total;
    };
    // The first step made both blocks; conduction runs from the next one.
    const double start = heat();
    const double solidStart = solid ? meanOf(*solid->thermoSolverSolidVolume(), solid->getNumParticles()) : 0.0;
    const double liquidStart = meanOf(*liquid.thermoSolverFluid(), liquid.getNumParticles());
    double worst = 0.0;
    int done = 0;
    for (; done < steps && run.withinBudget(); ++done) {
        run.step();
        worst = std::max(worst, std::abs(heat() - start) / start);
    }
    // The case is planned in steps: all of them done is the whole run.
    if (done == steps)
        run.setSeconds(run.time());
    const double solidEnd = solid ? meanOf(*solid->thermoSolverSolidVolume(), solid->getNumParticles()) : 0.0;
    const double liquidEnd = meanOf(*liquid.thermoSolverFluid(), liquid.getNumParticles());
    std::printf("  %d steps, t = %.3f s, %zu liquid and %zu solid particles; solid mean %.3f -> %.3f °C, liquid mean "
                "%.3f -> %.3f °C\n",
        run.steps(), run.time(), liquid.getNumParticles(), solid ? solid->getNumParticles() : 0, solidStart, solidEnd,
        liquidStart, liquidEnd);
    reportIntegrity(run, setup.name);
    report(setup.name + ": largest change of the total heat content / start", worst, true, 0.001,
        "conserved in a closed box");
    report(setup.name + ": solid volume's mean temperature fall, K", solidStart - solidEnd, false, 0.5,
        "heat flows out of the solid");
    report(setup.name + ": liquid's mean temperature rise, K", liquidEnd - liquidStart, false, 0.5,
        "heat flows into the liquid");
}

} // namespace Validation
