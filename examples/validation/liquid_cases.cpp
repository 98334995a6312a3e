// The liquid at rest and in motion: columns at rest, sensors in and under it, a dropped block, a channel.
#include "validation.h"

namespace Validation {

/// Seconds the flush column runs, and the time from which its layer pairs are averaged: its top layers have settled
/// by then, and the pairs' pressures, which jump from step to step, need seconds of samples.
constexpr double kFlushColumnSeconds = 3.0;
constexpr double kFlushColumnSettled = 0.5;
/// Seconds the column placed one spacing from the walls runs: it falls into that gap, spreads and compacts; from about
/// 12 s on its height holds.
constexpr double kBorderedColumnSeconds = 14.0;
/// Its last seconds, over which it is judged at rest and its layer pairs are averaged.
constexpr double kBorderedColumnWindow = 2.0;
/// The sensor mesh under the same column: the seconds it runs, and the time from which its reading is averaged. Until
/// about 2 s the column still settles from its fall into the gap (kinetic energy above 0.8 % of the potential, the
/// floor's pressure wandering by some 3 % between half seconds, its course set by the thread count); from there the
/// floor's mean holds within about 2 % of rho g d at every thread count, the pressure's jumps from step to step
/// (a spread of 20 %) averaged over two seconds.
constexpr double kSensorColumnSeconds = 4.0;
constexpr double kSensorColumnSettled = 2.0;

/// Cases 1 and 2: a column in a Box. Placed flush against the floor and the walls it starts at rest and stays there;
/// placed one spacing from them it falls into that gap and spreads, and is judged as a block that falls: its energy
/// never grows, it comes to rest, and its layers end hydrostatic. The flush column is also run in two dimensions, a
/// small stand-in of the same figures.
void restingColumn(const QString& folder, bool flush, bool twoDimensional)
{
    const double s = 0.01;
    const int n[3] = { 8, 16, twoDimensional ? 1 : 8 };
    CaseSetup setup;
    setup.name = std::string(flush ? "column flush" : "column with border") + (twoDimensional ? ", 2-D" : "");
    setup.twoDimensional = twoDimensional;
    setup.spacing = s;
    // Flush: the source's box is the Box's inner scale, so the first centres lie half a spacing from the walls'
    // particles. With the border: the Box is a spacing wider and the block half a spacing off the floor, so they
    // lie one spacing from them, as a source box a spacing larger than the tank (its lattice not aligned) or the
    // default border of a liquid that keeps a boundary gap puts them (docs/decisions/sources.md). In two dimensions
    // the Box is as deep as the two-dimensional dam breaks' tank.
    const double gap = flush ? 0.0 : s;
    setup.tank = vec3d(n[0] * s + gap, 2.0 * n[1] * s, twoDimensional ? 10.0 * s : n[2] * s + gap);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * gap + 0.5 * n[1] * s, 0.0);
    setup.seconds = flush ? kFlushColumnSeconds : kBorderedColumnSeconds;
    // The layer pairs' pressures are averaged, and the block with the border is judged at rest, from here to the end.
    const double judgedFrom = flush ? kFlushColumnSettled : setup.seconds - kBorderedColumnWindow;
    char windowText[48];
    if (flush)
        std::snprintf(windowText, sizeof windowText, ", %g-%g s", judgedFrom, setup.seconds);
    else
        std::snprintf(windowText, sizeof windowText, ", last %g s", kBorderedColumnWindow);
    const std::string window = windowText;
    // The floor's area; in two dimensions its length, a particle's mass being per unit depth there.
    const double floorArea = twoDimensional ? setup.tank[0] : setup.tank[0] * setup.tank[2];
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, first centres %.1f spacing from the walls, %.1f s\n",
        setup.name.c_str(), n[0], n[1], n[2], s, 0.5 + 0.5 * gap / s, setup.seconds);
    CaseRun run(setup,
        folder
            + QString::fromStdString(
                "/" + std::string(flush ? "column_flush" : "column_border") + (twoDimensional ? "_2d" : "")));
    const std::size_t particles = run.count();
    const vec3f* x0 = run.positions();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < particles; ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    // The column's height from the floor to half a spacing above its top layer.
    const double height = run.startTop() + 0.5 * s;
    const double rhoGH = kRestDensity * kGravity * height;
    std::printf(
        "  %zu particles; lowest centre %.4f m, top %.4f m above the floor\n", particles, lowest, run.startTop());

    // The free surface: the mean height of the particles that started in the top layer.
    std::vector<std::size_t> topLayer;
    for (std::size_t i = 0; i < particles; ++i)
        if (x0[i][1] > run.startTop() - 0.5 * s)
            topLayer.push_back(i);
    const auto* ids = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
    std::vector<unsigned int> topIds;
    for (std::size_t i : topLayer)
        topIds.push_back(ids[i]);
    std::sort(topIds.begin(), topIds.end());
    const auto surface = [&] {
        const vec3f* x = run.positions();
        const auto* id = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        double sum = 0.0;
        std::size_t k = 0;
        for (std::size_t i = 0; i < run.count(); ++i)
            if (std::binary_search(topIds.begin(), topIds.end(), id[i])) {
                sum += x[i][1];
                ++k;
            }
        return k ? sum / static_cast<double>(k) : std::numeric_limits<double>::quiet_NaN();
    };
    // Layers are the particles ranked by height, as many in each as the bottom layer held at the start.
    std::size_t perLayer = 0;
    for (std::size_t i = 0; i < particles; ++i)
        perLayer += x0[i][1] < lowest + 0.5 * s ? 1 : 0;
    const double surface0 = surface();
    // The source fills the block in the first step; should its pressures not be solved yet, the next step's count.
    double firstPressure = run.largestPressure();
    if (!(firstPressure > 0.0)) {
        run.step();
        firstPressure = run.largestPressure();
    }
    report(setup.name + ": first step's largest pressure / (rho g H)", firstPressure / rhoGH, true, 1.5,
        "hydrostatics: rho g H at the floor");
    EnergyWatch energy(run);
    double kineticRatio = 0.0;
    double settledKineticRatio = 0.0;
    double surfaceMove = 0.0;
    // Pair pressures averaged over the judged window.
    std::vector<double> pairSum;
    std::vector<double> pairExpected;
    std::vector<double> pairDepth;
    std::vector<double> pairWeight;
    int samples = 0;
    // The line fitted to the mean particle height over the judged window: a settled column's holds.
    double sumT = 0.0;
    double sumH = 0.0;
    double sumTT = 0.0;
    double sumTH = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        const double ratio = run.kineticEnergy() / run.startPotential();
        if (run.time() <= 0.5 + 1e-9) {
            kineticRatio = std::max(kineticRatio, ratio);
            surfaceMove = std::max(surfaceMove, std::abs(surface() - surface0) / s);
        }
        if (run.time() > judgedFrom + 1e-9)
            settledKineticRatio = std::max(settledKineticRatio, ratio);
        if (run.time() > judgedFrom + 1e-9 && run.count() >= perLayer * 4) {
            const vec3f* x = run.positions();
            const float* p = run.pressures();
            std::vector<std::size_t> order(run.count());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(), [x](std::size_t l, std::size_t r) { return x[l][1] < x[r][1]; });
            double meanHeight = 0.0;
            for (std::size_t i = 0; i < run.count(); ++i)
                meanHeight += x[i][1];
            meanHeight /= static_cast<double>(run.count());
            const double t = run.time() - judgedFrom;
            sumT += t;
            sumH += meanHeight;
            sumTT += t * t;
            sumTH += t * meanHeight;
            const std::size_t layers = order.size() / perLayer;
            double top = 0.0;
            for (std::size_t k = (layers - 1) * perLayer; k < layers * perLayer; ++k)
                top += x[order[k]][1];
            const double free = top / static_cast<double>(perLayer) + 0.5 * s;
            const std::size_t pairs = layers / 2;
            pairSum.resize(pairs, 0.0);
            pairExpected.resize(pairs, 0.0);
            pairDepth.resize(pairs, 0.0);
            pairWeight.resize(pairs, 0.0);
            for (std::size_t pair = 0; pair < pairs; ++pair) {
                double pressure = 0.0;
                double depth = 0.0;
                double weight = 0.0;
                for (std::size_t k = 2 * pair * perLayer; k < (2 * pair + 2) * perLayer; ++k) {
                    pressure += p[order[k]];
                    depth += free - x[order[k]][1];
                    weight += kGravity * run.particleMass() * (static_cast<double>(order.size() - 1 - k) + 0.5)
                        / floorArea;
                }
                pairWeight[pair] += weight / static_cast<double>(2 * perLayer);
                pairSum[pair] += pressure / static_cast<double>(2 * perLayer);
                pairDepth[pair] += depth / static_cast<double>(2 * perLayer);
                pairExpected[pair] += kRestDensity * kGravity * depth / static_cast<double>(2 * perLayer);
            }
            ++samples;
        }
    }
    if (flush) {
        report(setup.name + ": largest kinetic / potential energy, first 0.5 s", kineticRatio, true, 0.01,
            "at rest from the start: 0");
        // The top layers see half a neighbourhood, and the pressure solve keeps no negative pressure that would hold
        // them apart: they settle onto the layers below until their density is the rest density.
        std::printf("  the free surface settles: its layers have half a neighbourhood and the pressure is never "
                    "negative (docs/decisions/validation.md)\n");
        report(setup.name + ": largest free-surface move, first 0.5 s (spacings)", surfaceMove, true, 0.6,
            "settling of the top layers' half neighbourhood");
    } else {
        inform(setup.name + ": largest kinetic / potential energy, first 0.5 s", kineticRatio, "the fall into its gap");
        inform(setup.name + ": largest free-surface move, first 0.5 s (spacings)", surfaceMove,
            "the fall into its gap and the spread");
        report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
            "energy conservation: never grows");
        report(setup.name + ": largest kinetic / potential energy" + window, settledKineticRatio, true, 0.005,
            "come to rest: 0");
    }
    const double heightDrift = samples > 1
        ? (samples * sumTH - sumT * sumH) / (samples * sumTT - sumT * sumT) * (setup.seconds - judgedFrom) / s
        : std::numeric_limits<double>::quiet_NaN();
    inform(setup.name + ": drift of the mean particle height" + window + " (spacings)", heightDrift, "settled: 0");
    // The pairs: the bottom one has the floor's particles within its reach, the two top ones the free surface, the
    // interior ones between them a whole neighbourhood; the slope of pressure over depth through the interior ones is
    // rho g.
    const std::size_t pairs = pairSum.size();
    const double missing = std::numeric_limits<double>::quiet_NaN();
    const bool judged = samples > 0 && pairs >= 5;
    double bottom = missing;
    double interior = judged ? 0.0 : missing;
    // In pascals: the interior pairs carry the offset of the free surface's place, which the particles give only to
    // half a spacing (rho g s / 2).
    double interiorOffset = interior;
    double topPairs = interior;
    double topShare = interior;
    double meanDepth = 0.0;
    double meanPressure = 0.0;
    for (std::size_t pair = 1; pair + 2 < pairs; ++pair) {
        meanDepth += pairDepth[pair] / samples / static_cast<double>(pairs - 3);
        meanPressure += pairSum[pair] / samples / static_cast<double>(pairs - 3);
    }
    double covariance = 0.0;
    double variance = 0.0;
    for (std::size_t pair = 0; pair < pairs; ++pair) {
        const double error = std::abs(pairSum[pair] - pairExpected[pair]) / pairExpected[pair];
        std::printf(
            "    pair %2zu: %9.1f Pa, rho g d %9.1f Pa (%+.2f %%), weight above / floor area %9.1f Pa (%+.2f %%)\n",
            pair, pairSum[pair] / samples, pairExpected[pair] / samples,
            100.0 * (pairSum[pair] - pairExpected[pair]) / pairExpected[pair], pairWeight[pair] / samples,
            100.0 * (pairSum[pair] - pairWeight[pair]) / pairWeight[pair]);
        if (pair == 0) {
            bottom = error;
        } else if (pair + 2 >= pairs) {
            topPairs = std::max(topPairs, std::abs(pairSum[pair] - pairWeight[pair]) / pairWeight[pair]);
            topShare = std::max(topShare, error);
        } else {
            interior = std::max(interior, error);
            interiorOffset = std::max(interiorOffset, std::abs(pairSum[pair] - pairExpected[pair]) / samples);
            const double dd = pairDepth[pair] / samples - meanDepth;
            covariance += dd * (pairSum[pair] / samples - meanPressure);
            variance += dd * dd;
        }
    }
    const double gradient = judged && variance > 0.0 ? covariance / variance / (kRestDensity * kGravity) : missing;
    report(setup.name + ": bottom pair error" + window, bottom, true, 0.05, "hydrostatics: rho g d");
    inform(setup.name + ": largest interior pair error" + window, interior, "rho g d; the offset below is judged");
    report(setup.name + ": largest interior pair offset / (rho g s)" + window,
        interiorOffset / (kRestDensity * kGravity * s), true, 0.5,
        "hydrostatics: rho g d, the free surface placed to half a spacing");
    report(setup.name + ": |interior pressure gradient / (rho g) - 1|" + window, std::abs(gradient - 1.0), true, 0.02,
        "hydrostatics: dp/dd = rho g");
    std::printf("  the two top pairs read high against rho g d: their layers have half a neighbourhood and the "
                "pressure is never negative, so they compact (docs/decisions/validation.md)\n");
    inform(setup.name + ": largest error of the two top pairs against rho g d" + window, topShare,
        "the top layers compacted: the weight above held over a smaller depth");
    report(setup.name + ": largest error of the two top pairs against the weight above" + window, topPairs, true, 0.10,
        "hydrostatics: the weight above over the floor, half a neighbourhood");
    reportIntegrity(run, setup.name);
}

/// A sensor mesh on the floor of a column at rest: a plate one spacing thick lying on the Box's floor, passive, its
/// mean "Pressure" over its settled seconds beside rho g d at its samples (d below the free surface).
void sensorOnFloor(const QString& folder)
{
    const double s = 0.01;
    const int n[3] = { 8, 16, 8 };
    CaseSetup setup;
    setup.name = "sensor mesh on the floor";
    setup.spacing = s;
    // The column with a border of one spacing, as the resting column's second case.
    setup.tank = vec3d(n[0] * s + s, 2.0 * n[1] * s, n[2] * s + s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * s + 0.5 * n[1] * s, 0.0);
    setup.seconds = kSensorColumnSeconds;
    Core::SensorMesh* sensor = nullptr;
    setup.addObjects = [&](Core::Scene& scene, Core::SphLiquidSolver& liquid) {
        using namespace Core;
        auto* plate = dynamic_cast<SphRigid*>(
            scene.createObject(QStringLiteral("Cuboid"), QStringLiteral("Plate"), Constants::InitMode::New, 0));
        sensor = dynamic_cast<SensorMesh*>(
            scene.createObject(QStringLiteral("Sensor mesh"), QStringLiteral("Floor"), Constants::InitMode::New, 0));
        if (!plate || !sensor)
            throw std::runtime_error("The sensor mesh case's objects could not be created.");
        plate->setScale(vec3d(0.5 * n[0] * s, s, 0.5 * n[2] * s));
        plate->setPosition(vec3d(0.0, 0.5 * s, 0.0));
        plate->updateWorldTransform();
        plate->setBehavior(Node::NodeState::inactive);
        ConnectionSlotInterface::connect_throw(&plate->triangleMeshOutputSlot(), &sensor->rigidInputSlot());
        // A sensor made in the scene is joined to its liquids already.
        if (sensor->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor->particlesInputSlot());
        sensor->setPropertyMapper(SensorMesh::PropertyMapper::Pressure);
    };
    std::printf("%s: %d x %d x %d particles, spacing %.3f m, a plate of %.2f x %.2f x %.2f m on the floor, %.1f s\n",
        setup.name.c_str(), n[0], n[1], n[2], s, 0.5 * n[0] * s, s, 0.5 * n[2] * s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/sensor_floor"));
    const vec3f* x0 = run.positions();
    double lowest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < run.count(); ++i)
        lowest = std::min(lowest, static_cast<double>(x0[i][1]));
    std::size_t perLayer = 0;
    for (std::size_t i = 0; i < run.count(); ++i)
        perLayer += x0[i][1] < lowest + 0.5 * s ? 1 : 0;
    double measured = 0.0;
    double expected = 0.0;
    // The same samples read from the liquid's own particles, with the kernel the sensor weighs them by: their
    // pressures and rho g d at their own depths.
    double particlePressure = 0.0;
    double particleHydrostatic = 0.0;
    int updates = 0;
    const double h = run.liquid().supportRadius();
    std::vector<vec3f> reachedSamples;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        if (run.time() <= kSensorColumnSettled + 1e-9)
            continue;
        // The free surface: the mean height of the highest layer's worth of particles, plus half a spacing.
        const vec3f* x = run.positions();
        std::vector<float> heights(run.count());
        for (std::size_t i = 0; i < heights.size(); ++i)
            heights[i] = x[i][1];
        std::sort(heights.begin(), heights.end());
        double top = 0.0;
        for (std::size_t k = heights.size() - perLayer; k < heights.size(); ++k)
            top += heights[k];
        const double free = top / static_cast<double>(perLayer) + 0.5 * s;
        sensor->update(&run.scene().sceneState(), 0.0);
        // A copy: the sampling run below resets the mappers' statistics.
        const Core::SensorPlanePropertyStatistics pressure
            = sensor->fluidProperties()
                  .m_mappers[static_cast<std::size_t>(Core::SensorMesh::PropertyMapper::Pressure)]
                  ->statistics();
        // rho g d over the samples that measured, in the same run over the plate's samples.
        double depthSum = 0.0;
        reachedSamples.clear();
        sensor->processSensorSamples(
            false, [](int, std::uint64_t) {},
            [&](int, std::uint64_t, const vec3f& p, const Core::FluidPropertySensor::DensityPropertyResult& record) {
                if (!record.valid)
                    return;
#pragma omp critical
                {
                    depthSum += free - p[1];
                    reachedSamples.push_back(p);
                }
            });
        const std::size_t reached = reachedSamples.size();
        if (reached == 0 || pressure.count == 0)
            continue;
        measured += pressure.average;
        expected += kRestDensity * kGravity * depthSum / static_cast<double>(reached);
        const float* p = run.pressures();
        double own = 0.0;
        double hydrostatic = 0.0;
        for (const vec3f& sample : reachedSamples) {
            double weight = 0.0;
            double weightedPressure = 0.0;
            double weightedDepth = 0.0;
            for (std::size_t j = 0; j < run.count(); ++j) {
                const double r = (x[j] - sample).length();
                if (!(r < h))
                    continue;
                const double w = Core::Kernel::Smoothing::CubicSpline::shape(static_cast<float>(r / h));
                weight += w;
                weightedPressure += w * p[j];
                weightedDepth += w * (free - x[j][1]);
            }
            own += weight > 0.0 ? weightedPressure / weight : 0.0;
            hydrostatic += weight > 0.0 ? kRestDensity * kGravity * weightedDepth / weight : 0.0;
        }
        particlePressure += own / static_cast<double>(reached);
        particleHydrostatic += hydrostatic / static_cast<double>(reached);
        ++updates;
    }
    const double error = updates ? std::abs(measured - expected) / expected : std::numeric_limits<double>::infinity();
    std::printf("    mean pressure %.1f Pa, rho g d %.1f Pa over %d updates\n", updates ? measured / updates : 0.0,
        updates ? expected / updates : 0.0, updates);
    // The sensor's reading splits into the liquid's own error (its particles' pressures against rho g d at their
    // depths) and the sensor's (its interpolation against the particles it weighs, and the kernel's reach to
    // particles above the sample, the depth those particles stand at against the sample's).
    std::printf("    at the same samples, kernel-weighted: the particles' pressures %.1f Pa, rho g d at the particles' "
                "depths %.1f Pa, at the samples' depths %.1f Pa\n",
        updates ? particlePressure / updates : 0.0, updates ? particleHydrostatic / updates : 0.0,
        updates ? expected / updates : 0.0);
    std::printf("    the liquid's own error %+.2f %%, the sensor's interpolation %+.4f %%, the kernel's depth offset "
                "%+.2f %%\n",
        100.0 * (particlePressure / particleHydrostatic - 1.0), 100.0 * (measured / particlePressure - 1.0),
        100.0 * (particleHydrostatic / expected - 1.0));
    char window[32];
    std::snprintf(window, sizeof window, ", %g-%g s", kSensorColumnSettled, setup.seconds);
    report(setup.name + ": mean Pressure error against rho g d" + window, error, true, 0.03, "hydrostatics: rho g d");
    report(setup.name + ": mean Pressure against the particles' own, same kernel",
        updates ? std::abs(measured - particlePressure) / particlePressure : std::numeric_limits<double>::infinity(),
        true, 1e-4, "interpolation: 0");
    reportIntegrity(run, setup.name);
}

/// Case 7: the height sensor on the floor of a Box under a settled pool.
void heightOverSettledPool(const QString& folder)
{
    using namespace Core;
    const double s = 0.01;
    const int n[3] = { 12, 8, 12 };
    CaseSetup setup;
    setup.name = "height over a settled pool";
    setup.spacing = s;
    setup.tank = vec3d(n[0] * s, 3.0 * n[1] * s, n[2] * s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * n[1] * s, 0.0);
    setup.seconds = 0.3;
    std::printf("%s: %d x %d x %d particles flush in a Box, spacing %.3f m, %.1f s\n", setup.name.c_str(), n[0], n[1],
        n[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/height_pool"));
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget())
        run.step();
    // The depth the pool's volume gives over the floor it covers.
    const double depth
        = static_cast<double>(run.count()) * run.liquid().particleVolume() / (setup.tank[0] * setup.tank[2]);

    auto* sensor = dynamic_cast<HeightSensor*>(run.scene().createObject(
        QStringLiteral("Height sensor"), QStringLiteral("Height"), Constants::InitMode::New, 0));
    if (!sensor)
        throw std::runtime_error("The height sensor could not be created.");
    // Made in the scene, the sensor is joined to the liquid already.
    if (sensor->particlesInputSlot().size() == 0)
        ConnectionSlotInterface::connect_throw(&sensor->particlesInputSlot(), &run.liquid().particlesOutputSlot());
    ConnectionSlotInterface::connect_throw(&sensor->rigidInputSlot(), &run.tank().triangleMeshOutputSlot());
    sensor->setRayNormalOptions(HeightSensor::RayNormalOptions::Custom);
    sensor->setRayDirection(vec3d(0.0, 1.0, 0.0));
    // The export measures the current state: the pool as the run left it.
    const std::unique_ptr<BufferSet> samples = sensor->exportSampleDataToBufferSet(false, { "CurrentHeight" });
    if (!samples)
        throw std::runtime_error("The height sensor exported nothing.");
    const vec3f* x = samples->getTypedBuffer<vec3f>("Position")->typedData();
    const float* h = samples->getTypedBuffer<float>("CurrentHeight")->typedData();
    double sum = 0.0;
    double worst = 0.0;
    std::size_t floor = 0;
    for (std::size_t i = 0; i < samples->numItems(); ++i) {
        // The floor's samples away from the walls, where the columns stand whole.
        if (std::abs(x[i][1]) > 0.25 * s || std::abs(x[i][0]) > 0.5 * setup.tank[0] - 2.0 * s
            || std::abs(x[i][2]) > 0.5 * setup.tank[2] - 2.0 * s)
            continue;
        sum += h[i];
        worst = std::max(worst, std::abs(h[i] - depth));
        ++floor;
    }
    const double mean = floor ? sum / static_cast<double>(floor) : std::numeric_limits<double>::quiet_NaN();
    std::printf("  %zu floor samples, mean height %.4f m, volume / floor area %.4f m\n", floor, mean, depth);
    report(setup.name + ": |mean floor height - volume / area| (spacings)", std::abs(mean - depth) / s, true, 0.5,
        "mass conservation: volume / floor area");
    report(setup.name + ": largest |floor height - volume / area| (spacings)",
        floor ? worst / s : std::numeric_limits<double>::quiet_NaN(), true, 1.0,
        "mass conservation: volume / floor area");
    reportIntegrity(run, setup.name);
}

/// A quarter turn about z: an object's local −y (an area source's emission, the side a sensor plane counts as
/// positive flow) becomes the world's +x, its local x the world's +y.
Math::quatd quarterTurnAboutZ()
{
    return Math::quatd(std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5));
}

/// One evaluation of a sensor plane, as the sensor manager runs it.
void evaluatePlane(Core::SensorPlane& plane, const Core::SceneState& state, double dt)
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    plane.updateDeferred(queues, &state, dt);
    for (auto& queue : queues)
        queue->execute();
}

const Core::SensorPlanePropertyStatistics& statisticsOf(
    const Core::FluidPropertySensor& sensor, Core::FluidPropertySensor::PropertyMapper mapper)
{
    return sensor.m_mappers[static_cast<std::size_t>(mapper)]->statistics();
}

/// Case 9: an area source emitting a set flow rate into a channel (a long Box), with a sensor plane and a sensor
/// mesh on a "Plane" solid across it downstream. Once the flow is steady across them, each reads the flow rate
/// the source emits (its particles counted per time) within 5 %, and the plane's mean "Normal Velocity" the rate
/// over the wetted cross-section there (the particles in a slab around the plane give both the liquid's own flow
/// rate and that cross-section). Both sensors reach beyond the channel's walls and its free surface by more than
/// a support radius, so that each particle's kernel lies on their cells or samples whole.
void channelFlow(const QString& folder)
{
    using namespace Core;
    const double s = 0.01;
    const double width = 0.08;
    const double depth = 0.06;
    const double speed = 1.5;
    const double rate = width * depth * speed;
    CaseSetup setup;
    setup.name = "channel";
    setup.spacing = s;
    setup.fillBlock = false;
    // Tall enough that the splash where the front meets the far wall stays inside within the run.
    setup.tank = vec3d(1.2, 0.3, width);
    setup.seconds = 0.5;
    // The source a few spacings in front of the back wall, the sensors 0.3 m downstream of it.
    const double sourceX = -0.5 * setup.tank[0] + 0.05;
    const double sensorX = sourceX + 0.3;
    const double margin = 3.0 * s;
    const double sensorHeight = 2.0 * depth + margin;
    const double sensorWidth = width + 2.0 * margin;
    const double sensorY = 0.5 * sensorHeight - margin;
    const double windowStart = 0.3;
    AreaSource* source = nullptr;
    SensorPlane* plane = nullptr;
    SensorMesh* mesh = nullptr;
    setup.addObjects = [&](Scene& scene, SphLiquidSolver& liquid) {
        source = dynamic_cast<AreaSource*>(
            scene.createObject(QStringLiteral("Area source"), QStringLiteral("Inflow"), Constants::InitMode::New, 0));
        plane = dynamic_cast<SensorPlane*>(
            scene.createObject(QStringLiteral("Sensor plane"), QStringLiteral("Across"), Constants::InitMode::New, 0));
        auto* sheet = dynamic_cast<SphRigid*>(
            scene.createObject(QStringLiteral("Plane"), QStringLiteral("Sheet"), Constants::InitMode::New, 0));
        mesh = dynamic_cast<SensorMesh*>(
            scene.createObject(QStringLiteral("Sensor mesh"), QStringLiteral("Mesh"), Constants::InitMode::New, 0));
        if (!source || !plane || !sheet || !mesh)
            throw std::runtime_error("The channel case's objects could not be created.");
        source->setAreaType(AreaSource::Rectangle);
        source->setInflowUnit(AreaSource::InflowUnit::volumeFlowRate);
        source->setVolumeFlowRate(rate);
        source->setGlobalOrientation(quarterTurnAboutZ());
        // Local x is the world's height: the opening stands on the floor, as wide as the channel.
        source->setScale(vec3d(depth, depth, width));
        source->setPosition(vec3d(sourceX, 0.5 * depth, 0.0));
        source->updateWorldTransform();

        // The liquid first: an initialised plane rounds its scale up to whole cells of its current size.
        if (plane->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
        plane->setCellSizeEqualsMinSolverSpacing(true);
        plane->setPropertyMapper(FluidPropertySensor::PropertyMapper::FlowRate);
        plane->setGlobalOrientation(quarterTurnAboutZ());
        plane->setScale(vec3d(sensorHeight, 1.0, sensorWidth));
        plane->setPosition(vec3d(sensorX, sensorY, 0.0));
        plane->updateWorldTransform();

        sheet->setGlobalOrientation(quarterTurnAboutZ());
        sheet->setScale(vec3d(sensorHeight, 1.0, sensorWidth));
        sheet->setPosition(vec3d(sensorX, sensorY, 0.0));
        sheet->updateWorldTransform();
        ConnectionSlotInterface::connect_throw(&sheet->triangleMeshOutputSlot(), &mesh->rigidInputSlot());
        if (mesh->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &mesh->particlesInputSlot());
        mesh->setPropertyMapper(SensorMesh::PropertyMapper::FlowRate);
    };
    std::printf("%s: an area source of %.2f x %.2f m emitting %.3g m^3/s (%.2f m/s) into a Box %.2f m long, %.2f m "
                "wide, spacing %.3f m; a sensor plane and a sensor mesh %.2f m downstream, %.2f s\n",
        setup.name.c_str(), depth, width, rate, speed, setup.tank[0], width, s, sensorX - sourceX, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/channel"));
    const Math::vec3d emission = source->storedGlobalOrientation().rotatedVector(vec3d(0.0, -1.0, 0.0));
    const Math::vec3d normal = plane->storedGlobalOrientation().rotatedVector(vec3d(0.0, 1.0, 0.0));
    std::printf("  emission direction (%.3f, %.3f, %.3f), plane normal (%.3f, %.3f, %.3f), plane cells %d x %d of "
                "%.4f m\n",
        emission[0], emission[1], emission[2], normal[0], normal[1], normal[2], plane->field()->width(),
        plane->field()->height(), plane->cellSize());
    const double volume = run.liquid().particleVolume();

    // The liquid's own flow at the sensors: particles in a slab two spacings thick around them, and the net
    // count of particles that crossed the sensors' x since the window opened.
    const double slab = s;
    std::vector<signed char> side;
    long long crossed = 0;
    const auto crossings = [&] {
        const vec3f* x = run.positions();
        const auto* ids = run.liquid().particlesConst()->getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (ids[i] >= side.size())
                side.resize(ids[i] + 1, -1);
            const signed char now = x[i][0] >= sensorX ? 1 : -1;
            crossed += (now - side[ids[i]]) / 2;
            side[ids[i]] = now;
        }
    };
    double planeRate = 0.0;
    double planeSpeed = 0.0;
    double meshRate = 0.0;
    double slabRate = 0.0;
    double slabArea = 0.0;
    double slabSpeed = 0.0;
    int updates = 0;
    std::size_t startCount = 0;
    double startEmission = 0.0;
    double windowTime = 0.0;
    double last = run.time();
    double nextPrint = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const double dt = run.time() - last;
        last = run.time();
        const bool inWindow = run.time() > windowStart + 1e-9;
        crossings();
        if (!inWindow) {
            crossed = 0;
            startCount = run.count();
            startEmission = source->lastEmissionTime();
            windowTime = run.time();
            if (run.time() < windowStart - 0.1)
                continue;
        }
        evaluatePlane(*plane, run.scene().sceneState(), dt);
        mesh->update(&run.scene().sceneState(), dt);
        const double planeQ
            = statisticsOf(plane->fluidPropertySensor(), FluidPropertySensor::PropertyMapper::FlowRate).sum;
        const double planeV
            = statisticsOf(plane->fluidPropertySensor(), FluidPropertySensor::PropertyMapper::NormalVelocity).average;
        const double meshQ = statisticsOf(mesh->fluidProperties(), FluidPropertySensor::PropertyMapper::FlowRate).sum;
        const vec3f* x = run.positions();
        const vec3f* v = run.velocities();
        std::size_t inSlab = 0;
        double flux = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i)
            if (std::abs(x[i][0] - sensorX) < slab) {
                ++inSlab;
                flux += v[i][0];
            }
        const double slabQ = volume * flux / (2.0 * slab);
        const double slabA = volume * static_cast<double>(inSlab) / (2.0 * slab);
        if (run.time() >= nextPrint) {
            nextPrint = run.time() + 0.02;
            std::printf("    %.3f s: plane %.4g m^3/s, mesh %.4g m^3/s, slab %.4g m^3/s; plane normal velocity %.3f "
                        "m/s, slab %.3f m/s over %.4g m^2\n",
                run.time(), planeQ, meshQ, slabQ, planeV, inSlab ? flux / inSlab : 0.0, slabA);
        }
        if (!inWindow)
            continue;
        planeRate += planeQ;
        planeSpeed += planeV;
        meshRate += meshQ;
        slabRate += slabQ;
        slabArea += slabA;
        slabSpeed += inSlab ? flux / static_cast<double>(inSlab) : 0.0;
        ++updates;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double n = updates > 0 ? static_cast<double>(updates) : nan;
    planeRate /= n;
    planeSpeed /= n;
    meshRate /= n;
    slabRate /= n;
    slabArea /= n;
    slabSpeed /= n;
    // The rate the source emitted over the window, from the particles it added between two of its layers.
    const double emittedTime = source->lastEmissionTime() - startEmission;
    const double emitted
        = emittedTime > 0.0 ? volume * static_cast<double>(run.count() - startCount) / emittedTime : nan;
    const double crossedRate = volume * static_cast<double>(crossed) / (run.time() - windowTime);
    std::printf("  %.2f-%.2f s, %d updates: emitted %.5g m^3/s (set %.5g), through the sensors' x %.5g m^3/s by "
                "count, %.5g m^3/s in the slab\n",
        windowStart, run.time(), updates, emitted, rate, crossedRate, slabRate);
    std::printf("  sensor plane %.5g m^3/s, sensor mesh %.5g m^3/s; plane mean normal velocity %.4f m/s, the slab's "
                "particles %.4f m/s, rate / wetted area %.4f m/s (wetted %.4g m^2)\n",
        planeRate, meshRate, planeSpeed, slabSpeed, emitted / slabArea, slabArea);
    report(
        setup.name + ": |emitted rate / set rate - 1|", std::abs(emitted / rate - 1.0), true, 0.01, "the set rate: 0");
    report(setup.name + ": |liquid's rate through the sensors' x / emitted - 1|", std::abs(crossedRate / emitted - 1.0),
        true, 0.05, "mass conservation, steady flow: 0");
    report(setup.name + ": |sensor plane flow rate / emitted - 1|", std::abs(planeRate / emitted - 1.0), true, 0.05,
        "mass conservation, steady flow: 0");
    report(setup.name + ": |sensor plane mean normal velocity / (rate / area) - 1|",
        std::abs(planeSpeed / (emitted / slabArea) - 1.0), true, 0.05, "continuity: rate / wetted area");
    report(setup.name + ": |sensor mesh flow rate / emitted - 1|", std::abs(meshRate / emitted - 1.0), true, 0.05,
        "mass conservation, steady flow: 0");
    reportIntegrity(run, setup.name);
}

/// Case 8: a sensor plane across a settled tank, upright through its middle, its cells a support radius clear of
/// the walls and the free surface: over 0.3-0.6 s its mean "Density" within 0.5 % of the rest density, equal to the
/// kernel sum of the particles at its cell centres computed here, and its flow rate no larger than the liquid's
/// own motion there carries (the plane's area times the rms velocity along its normal of the particles beside
/// it). The particles' own "Density" beside the plane and the pool's mass over the volume below its free surface
/// are printed beside it, to tell the liquid's share of a miss from the sensor's.
void planeAcrossSettledTank(const QString& folder)
{
    using namespace Core;
    using Mapper = FluidPropertySensor::PropertyMapper;
    const double s = 0.01;
    const int n[3] = { 16, 12, 16 };
    CaseSetup setup;
    setup.name = "sensor plane across a settled tank";
    setup.spacing = s;
    setup.tank = vec3d(n[0] * s, 2.0 * n[1] * s, n[2] * s);
    setup.block = vec3d(n[0] * s, n[1] * s, n[2] * s);
    setup.blockCentre = vec3d(0.0, 0.5 * n[1] * s, 0.0);
    setup.seconds = 0.6;
    const double depth = n[1] * s;
    const double windowStart = 0.3;
    SensorPlane* plane = nullptr;
    double margin = 0.0;
    setup.addObjects = [&](Scene& scene, SphLiquidSolver& liquid) {
        plane = dynamic_cast<SensorPlane*>(
            scene.createObject(QStringLiteral("Sensor plane"), QStringLiteral("Across"), Constants::InitMode::New, 0));
        if (!plane)
            throw std::runtime_error("The sensor plane could not be created.");
        margin = liquid.supportRadius();
        // The liquid first: an initialised plane rounds its scale up to whole cells of its current size.
        if (plane->particlesInputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
        plane->setCellSizeEqualsMinSolverSpacing(true);
        plane->setPropertyMapper(Mapper::Density);
        plane->setGlobalOrientation(quarterTurnAboutZ());
        plane->setScale(vec3d(depth - 2.0 * margin, 1.0, setup.tank[2] - 2.0 * margin));
        plane->setPosition(vec3d(0.0, 0.5 * depth, 0.0));
        plane->updateWorldTransform();
    };
    std::printf("%s: %d x %d x %d particles flush in a Box, spacing %.3f m, %.1f s\n", setup.name.c_str(), n[0], n[1],
        n[2], s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/tank_plane"));
    const double restDensity = run.liquid().restDensity();
    const double area = plane->scale()[0] * plane->scale()[2];
    const int cellsX = plane->field()->width();
    const int cellsZ = plane->field()->height();
    std::printf("  plane %.3f x %.3f m, cells %d x %d of %.4f m, %.3f m clear of the walls and the surface\n",
        plane->scale()[0], plane->scale()[2], cellsX, cellsZ, plane->cellSize(), margin);
    // The cubic spline the liquid's kernels use, over its support radius, weighing each particle's mass.
    const double radius = run.liquid().supportRadius();
    const double kernelNorm = Kernel::Smoothing::CubicSpline::kSigma[2] / (radius * radius * radius)
        * run.liquid().particleVolume() * restDensity;
    const auto kernelSum = [&](const vec3f& at) {
        const vec3f* x = run.positions();
        double sum = 0.0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            const double r = (x[i] - at).length();
            if (r < radius)
                sum += Kernel::Smoothing::CubicSpline::shape(static_cast<float>(r / radius));
        }
        return kernelNorm * sum;
    };
    double density = 0.0;
    double kernelDensity = 0.0;
    double ownDensity = 0.0;
    double poolDensity = 0.0;
    double flowRate = 0.0;
    double largestFlowRate = 0.0;
    double noise = 0.0;
    int updates = 0;
    double last = run.time();
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        const double dt = run.time() - last;
        last = run.time();
        if (run.time() <= windowStart + 1e-9)
            continue;
        evaluatePlane(*plane, run.scene().sceneState(), dt);
        density += statisticsOf(plane->fluidPropertySensor(), Mapper::Density).average;
        const double q = statisticsOf(plane->fluidPropertySensor(), Mapper::FlowRate).sum;
        flowRate += std::abs(q);
        largestFlowRate = std::max(largestFlowRate, std::abs(q));
        // The plane's cells: local x along the world's y, local z along its z.
        double cells = 0.0;
        for (int j = 0; j < cellsZ; ++j)
            for (int i = 0; i < cellsX; ++i)
                cells += kernelSum(vec3f(0.0f, static_cast<float>(margin + (i + 0.5) * plane->scale()[0] / cellsX),
                    static_cast<float>(-0.5 * plane->scale()[2] + (j + 0.5) * plane->scale()[2] / cellsZ)));
        kernelDensity += cells / static_cast<double>(cellsX * cellsZ);
        // The particles beside the plane, within its extent: their own densities and velocities along x; and
        // those in a cube six spacings wide at the tank's centre, counted.
        const vec3f* x = run.positions();
        const vec3f* v = run.velocities();
        const auto* column
            = dynamic_cast<const BufferSet::TypedBuffer<float>*>(run.liquid().particlesConst()->findBuffer("Density"));
        const float* rho = column && column->isEnabled() ? column->typedData() : nullptr;
        double rhoSum = 0.0;
        double v2 = 0.0;
        std::size_t beside = 0;
        for (std::size_t i = 0; i < run.count(); ++i) {
            if (std::abs(x[i][0]) < s && x[i][1] > margin && x[i][1] < depth - margin
                && std::abs(x[i][2]) < 0.5 * setup.tank[2] - margin) {
                rhoSum += rho ? rho[i] : std::numeric_limits<double>::quiet_NaN();
                v2 += static_cast<double>(v[i][0]) * v[i][0];
                ++beside;
            }
        }
        ownDensity += beside ? rhoSum / static_cast<double>(beside) : std::numeric_limits<double>::quiet_NaN();
        // The free surface: the mean height of the highest layer's worth of particles (a layer: n[0] x n[2]),
        // plus half a spacing.
        std::vector<float> heights(run.count());
        for (std::size_t i = 0; i < heights.size(); ++i)
            heights[i] = x[i][1];
        const std::size_t layer = static_cast<std::size_t>(n[0] * n[2]);
        std::nth_element(heights.begin(), heights.end() - layer, heights.end());
        double top = 0.0;
        for (auto it = heights.end() - layer; it != heights.end(); ++it)
            top += *it;
        const double surface = top / static_cast<double>(layer) + 0.5 * s;
        poolDensity += restDensity * run.liquid().particleVolume() * static_cast<double>(run.count())
            / (setup.tank[0] * setup.tank[2] * surface);
        noise += beside ? area * std::sqrt(v2 / static_cast<double>(beside)) : 0.0;
        ++updates;
    }
    const double k = updates > 0 ? static_cast<double>(updates) : std::numeric_limits<double>::quiet_NaN();
    density /= k;
    kernelDensity /= k;
    ownDensity /= k;
    poolDensity /= k;
    flowRate /= k;
    noise /= k;
    std::printf("  %d updates: plane Density %.3f kg/m^3 (rest density %.4g), the particles' kernel sum at its cells "
                "%.3f; the particles' own \"Density\" beside it %.3f, the pool's mass over the volume below its free "
                "surface %.3f kg/m^3\n",
        updates, density, restDensity, kernelDensity, ownDensity, poolDensity);
    std::printf("  mean |flow rate| %.3g m^3/s (largest %.3g), plane area x rms velocity of the particles beside it "
                "%.3g m^3/s\n",
        flowRate, largestFlowRate, noise);
    report(setup.name + ": |mean Density / rest density - 1|, 0.3-0.6 s", std::abs(density / restDensity - 1.0), true,
        0.005, "at rest: the rest density");
    report(setup.name + ": |mean Density / particles' kernel sum at its cells - 1|",
        std::abs(density / kernelDensity - 1.0), true, 1e-4, "interpolation: 0");
    report(setup.name + ": mean |flow rate| / (area x particles' rms velocity)", flowRate / noise, true, 1.0,
        "at rest: 0 within the particles' noise");
    reportIntegrity(run, setup.name);
}

/// Cases 3 to 5 for a block dropped into a Box: its energy, its splash and where its particles go.
void droppedBlock(const QString& folder)
{
    const double s = 0.01;
    CaseSetup setup;
    setup.name = "dropped block";
    setup.spacing = s;
    setup.tank = vec3d(0.3, 1.0, 0.3);
    setup.block = vec3d(0.2, 0.2, 0.2);
    setup.blockCentre = vec3d(0.0, 0.2, 0.0);
    setup.seconds = 1.0;
    std::printf("%s: 20 x 20 x 20 particles, spacing %.3f m, 0.1 m above the floor of a 0.3 x 0.3 m Box, %.1f s\n",
        setup.name.c_str(), s, setup.seconds);
    CaseRun run(setup, folder + QStringLiteral("/dropped_block"));
    const double top = run.startTop() + 0.5 * s;
    EnergyWatch energy(run);
    double highest = 0.0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        highest = std::max(highest, run.highest());
    }
    report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
        "energy conservation: never grows");
    // No experiment or peer run measured this block's splash: its height is printed, not judged.
    inform(setup.name + ": highest particle / block's starting top", highest / top, "the splash at the impact");
    reportIntegrity(run, setup.name);
}

} // namespace Validation
