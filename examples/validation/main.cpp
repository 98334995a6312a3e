// The liquid held against physics, with the objects a user builds a scene from: the main liquid, a "Box" tank and a
// "Volume Source" block, under the scene's "DefaultGravity" (up axis y, so that a two-dimensional liquid lies in the
// x-y plane and a three-dimensional one uses the same tank).
//
//   validation [OUTPUT_FOLDER] [--quick]
//              [--only=rest,rest2d,reststeps,sensor,drop,height,tankplane,channel,heat,heatimplicit,air,source,snow,
//              snowmode,dam2d,dam2d25,dam2d50,dam3d,dam3d50,fieldbox,solids,solidstart,viscosity,heap,cohesion,
//              adhesion,domains,fields,sensors,mesher,loads,closinggap]
//              [--budget=SECONDS] [--liquid=PROPERTY=VALUE]... [--tank=PROPERTY=VALUE]... [--dam-gap=SPACINGS]
//
// Cases, each figure printed beside its target and its source: a conservation law or an analytic result, an
// experiment with its stated time origin, or an SPH peer's figure measured under the same conditions
// (docs/decisions/validation.md gives the sources):
//  1. A column in a Box, placed flush against its floor and walls (source box = the Box's inner scale, fill type
//     "all"): at rest from the start, the first step's largest pressure at most 1.5 ρ·g·H and during the first
//     0.5 s the kinetic energy below 1 % of the block's potential energy above the floor; its free surface settles
//     by at most 0.6 spacing (the top layers' half neighbourhood under a pressure that is never negative).
//     Placed one spacing from them (the Box a spacing wider, the block half a spacing up), it falls into that gap,
//     spreads and compacts: its energy never grows and over the last 2 s of its 14 s, once its height holds, its
//     kinetic energy stays below 0.5 % of its potential energy.
//  1a. A 10 x 10 two-dimensional column flush in a Box at largest time steps of 1e-3 s (the liquid's own at
//     spacing 0.01 m) and 1e-6 s, 0.05 s each ("reststeps"): its largest kinetic energy at most 1 % of its
//     potential energy at both and the two within 0.2 % of it; a Herschel-Bulkley column of 50 Pa with explicit
//     viscosity (whose step its viscosity at rest holds near a few microseconds) in the same Box: at most 1 %, its
//     top risen by at most half a spacing.
//     A block falling freely at a largest step of 0.01 s: the CFL rule binds its step, no particle moving farther
//     in a step than the CFL number times the spacing.
//  2. The same columns as hydrostatic columns, layer pairs averaged over 0.5-3 s (flush) and the last 2 s (with the
//     border): the bottom pair within 5 % of ρ·g·d, the interior pairs within ρ·g·s/2 of it, the slope of pressure
//     over depth through the interior pairs within 2 % of ρ·g, the two top pairs (half a neighbourhood) within 10 %
//     of the weight of the liquid above them over the floor's area. The flush column in two dimensions ("rest2d"),
//     the same figures from a case small enough for the test suite.
//  2a. A sensor mesh on a plate lying on the floor of such a column, the plate passive: its mean "Pressure" over
//     the second half second within 3 % of rho g d at its samples, and within 0.01 % of the particles' own
//     pressures weighed by the same kernel at the same samples (the sensor's interpolation); the split of the
//     miss into the liquid's own error and the kernel's reach above the samples is printed.
//  3. Energy: in the block dropped into a Box and in the dam breaks the total energy (kinetic + potential above the
//     floor) never grows from one frame to the next by more than 0.1 % of its start value.
//  4. In every case no particle deleted by the solver or missing from the count, and none through a wall or the
//     floor; those that leave over a Box's open top (that crossed a wall's plane, or its face a quarter spacing out,
//     above its top less a quarter spacing) are counted on their own line.
//  5. Spray of the two-dimensional dam breaks: the highest particle over H and the largest shares of the particles
//     above 1.5 H and 2.5 H at most 10 % above an SPH peer's under the same conditions; the three-dimensional dam
//     break's and the dropped block's are printed.
//  6. The surge front of a dam break (column a wide, 2a high: n² = 2) against Martin & Moyce (1952): the front is the
//     largest x of a particle plus half a spacing, taken from the wall behind the column; the mean absolute error
//     over their tabulated times T = 0.41 to 3.33, after the one release delay dT within [0, 0.25] that fits best
//     (their T has no measured origin), within 0.06 a, in two dimensions and in a three-dimensional tank as wide as
//     the column, at 25 and 50 particles across a; the late front speed dZ/dT between T = 2.51 and 3.33 within
//     1.3-1.7; the errors at 25 and 50 across no more than 0.02 a apart. dT and the error without it are printed.
//  7. The height sensor over a settled pool: a block flush in a Box, wider than deep, after 0.3 s: the mean
//     "CurrentHeight" of the floor's samples (measured straight up) within half a spacing of the pool's volume over
//     the floor's area, and every one of them within one spacing of it.
//  8. A sensor plane across a settled tank, a support radius clear of the walls and the surface: its mean
//     "Density" within 0.5 % of the rest density and within 0.01 % of the particles' kernel sum at its cells
//     computed here (the sensor's interpolation), its flow rate no larger than the particles' own motion beside
//     it carries ("tankplane").
//  9. An area source emitting a set flow rate into a long Box, a sensor plane and a sensor mesh on a "Plane" solid
//     across it downstream: once the flow is steady there, the rate the source emitted (its particles counted)
//     within 1 % of the set rate, the liquid's own rate through the sensors' x, the plane's and the mesh's flow
//     rates within 5 % of it, and the plane's mean "Normal Velocity" within 5 % of the rate over the wetted
//     cross-section the particles there fill ("channel").
//  9a. Area sources ("source") emitting down a tall Box without gravity, 10 or 20 spacings across, 1 m/s (mean): the
//     rate they emit (the slope of their particle count) within 2 % of the set rate for the rectangle and the circle
//     at a set rate, the pipe flow at a set rate and at a set mean speed with "correct area discretization", and the
//     circle at a set speed with it; without it a circle at a set speed and a pipe flow at a set mean speed emit
//     what their rings carry (printed beside the exact area's flow), and a pipe flow's centre speed is printed
//     beside 2 Q / (pi R^2).
// 10. Heat conduction in liquids at rest (no gravity, no cohesion): a liquid at 80 °C on the floor of a Box held at
//     20 °C follows T = 20 + 60 erf(y / 2 sqrt(a t)) within 3 % of the 60 K difference at 1 to 10 spacings from the
//     floor once the front has moved ten spacings, at two resolutions, the error falling with resolution, and a
//     thermal sensor on the Box reads the heat flux k ΔT / sqrt(π α t) of the same solution on the floor under the
//     block within 10 % at every step from the time the front has moved five spacings on; two liquids of
//     different conductivity meeting at a plane reach the contact temperature of two semi-infinite bodies within
//     3 %.
// 10a. Implicit heat conduction ("heatimplicit"): the wall case of 10 at the coarse spacing with the coupled
//     implicit solve at a time step ten times the explicit limit stays within 5 % of the erf profile; a liquid at
//     20 °C under a solid volume at 80 °C in a Box that exchanges no heat keeps its total heat content
//     (sum of (T + 273.15) m c over both) within 0.1 % over 100 implicit steps, heat flowing from the solid
//     into the liquid.
// 10b. Liquids under ambient air ("air"): a block at rest evaporating into dry air held in a volume: the mass the
//     liquid lost equals the water vapour the air gained and the volume the liquid records as evaporated (times its
//     rest density) within 0.1 %; a liquid at the air's temperature under saturated air neither evaporates nor
//     changes its temperature; a block at 30 °C that conducts nothing itself, clear of the tank's walls under air
//     at 20 °C, loses the heat content (sum of m c dT) that the air exchange formula gives its surface particles,
//     worked out here from their positions and temperatures, within 1 %, and its inner particles keep their
//     temperature. At water's own prefactor (11) a 0.24 m cube on a Box's floor evaporates into air at 25 °C the mass
//     (11 + 19 v) 0.622 / p (p_sat - p_v) A t over its exposed area A within 0.1 % in dry air, at 50 % humidity, at
//     half the pressure, in a 10 m/s wind and at two spacings (the rate at 50 % half the dry one, at half the
//     pressure twice it, in the wind 201 / 11 times it, at half the spacing the same within 10 %); a warm block
//     loses no heat at all to air whose "thermodynamics" is off and loses heat to it on.
// 11. Snow against linear elasticity ("snow", "snowmode"): a "Snow solver" column with the implicit elastic solve on
//     the floor of a wide Box shortens under its weight by rho g H^2 / (2 E) (taken between its top and bottom
//     layers' centres) at 1.03-1.085 of it (its own 1.057, a stiffness 5 % off outside), and oscillates, given its
//     first mode's velocity shape, at the period 4 H / sqrt(E / rho) of a rod fixed at its base within 10 %; every
//     step's elastic solve iterates and converges.
//     A very soft snow (E = 1000 Pa, 10^3 particles at 0.025 m) dropped 0.1 m and 0.3 m onto the floor with the
//     default "Stress" boundary keeps every particle at 1 and 2 threads, none through the floor, every centre at
//     least 0.12 spacings above it (the boundary's non-penetration).
// 12. The reach of a tensor field box ("fieldbox"): an imported acceleration of 4 m/s² bounded by a box pushes a
//     block 0.1 m inside the box's face with 4 m/s² within 1 %, one 0.1 m past the face not at all
//     (field_box_reach.cpp).
// 13. The settings a user changes first, one small case each (capability_cases.cpp): viscosity against Stokes' first
//     problem, explicit and implicit; a Herschel-Bulkley column against a vertical cut's critical heights; cohesion
//     rounding a cube, twelve small drops' inner pressures against a large one's by Laplace's 2 sigma (1/R1 - 1/R2)
//     and the large one's, the attraction's bulk pressure, at two coefficients; adhesion holding a
//     drop, and letting it go below the coefficient whose pull equals its weight; a deletion domain, one cutting a hole
//     into a Box's wall (every particle that runs out counted through the wall) and the maximum-velocity condition; a
//     Gravity object, an Acceleration Field and a drag force's terminal speed; volume sensors; the mesher's enclosed
//     volume and the signed depth of its faces.
// 14. Solids in motion ("solids", solid_motion_cases.cpp): a vortex on a cube without gravity turns it as its torque
//     over the cube's volume says and pushes one beside it as a point mass, of 1 kg and of 8 kg; an Acceleration
//     Field and a Gravity object move a free cube of either mass as x = a t^2 / 2; a block on a slope slows with the
//     default friction as its law at the contact says, and with the Coulomb model more at the larger coefficient;
//     a floating cube heaves with the period of its draft and a plate's added mass (1.06-1.125 of it); a sinking
//     sphere at six and nine spacings across does not slow before the floor and reaches 0.76-0.83 and 0.91-0.97 of
//     the speed Newton's drag leaves it after the same fall (its start against its added mass is printed). Solids
//     meeting the liquid fast or hard (solid_contact_cases.cpp): a steel cube dropped 1 m into the tank and a
//     scripted cube driven at 1 m/s to a spacing from a wall and, from ten starts 5 mm apart, until the gap closes
//     keep every particle at 1 and 2 threads (no run of the ten puts one past a wall), as do ten starts at 3 m/s at
//     1 thread; a cube of 900 kg/m^3 released at the surface ends at its floating height (printed: it stays a liquid
//     layer off the floor), and the liquid's and its energy never grow from frame to frame while the liquid closing
//     over its sunk top shoots up (printed: the jet's height and the liquid it puts over the tank's top).
//     "closinggap", run only when named (the test suite's), runs two of the ten starts at 1 m/s again, those at
//     which the step's set-down in front of a face keeps the liquid in.
// 15. A dynamic solid's start state ("solidstart", solid_start_cases.cpp): a cuboid in zero gravity given a velocity
//     and a spin through its settings before a run that loads its start frame (as simulate does) moves as x = v t
//     within 1e-9 and turns as theta = omega t within 1e-4 (the first-order rotation update's (omega dt)^2 / 12); so
//     it does on a second run from frame 0, on a run after the stored frames are reset and in the scene saved with
//     its last frame shown and opened again.
// 16. Solids at rest ("loads", solid_load_cases.cpp): a fixed cube, sphere and cylinder in resting liquid built
//     around them read rho g V upwards on their force sensor's own "Tot. Force" within 5 % (beside the sum of its
//     samples' results, within 1e-3) and their tank the liquid's weight plus that buoyancy within 5 %, the inner
//     parts of the cube's top and bottom faces rho g d within 5 % (each whole face is printed); cubes of 500 and
//     900 kg/m^3 float at Archimedes' draft within 5 % and their own sensor reads their weight over a settled second
//     within 5 % (the 900 cube also at nine spacings across); a closed tank
//     with a cube of 2500 kg/m^3 dropped onto its floor keeps every particle (none deleted, none through a wall) at
//     1, 2 and 3 threads (as many as the process allows), and the cube never comes back up faster than it landed;
//     printed: a fixed cube one liquid layer and one between one and two layers over the floor, the pressure of
//     the liquid under it, what its face takes of it and the cube's lift against rho g V.
// Writes "surge_front.png" (the fronts after their delays and as simulated, against the experiment) into the output
// folder, drawn with the engine's own image and text drawing. Exits with 1 when a figure misses its target. --quick
// runs the three-dimensional surge front at 25 particles across a only; --only runs the named groups; a case still
// running after the budget of wall-clock seconds (900 unless given) stops there and misses "share of the planned run
// simulated". --liquid sets a property of the liquid (its Qt property name) in every case, to try what moves a
// figure, and --tank one of the Box (its roughness, say); --dam-gap leaves that many spacings between the dam's
// column and the tank's back wall and floor (0: the column's box flush against them).

#include "validation.h"

#include "core/parallel/wait_policy.h"

using namespace Validation;

namespace Validation {
void solidStartMotion(const QString& folder);
}

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    Core::MerixCore::registerCustomQVariantTypes();
    // Threads as the machine (or OMP_NUM_THREADS) allows, not bound to cores: on a shared machine a bound team sits
    // on the cores other programs' teams are bound to as well.
    Core::ExecutableSettings::Instance()->init(false);
    QString folder = QStringLiteral("validation_output");
    bool quick = false;
    QStringList only;
    static const QStringList kGroups = QStringList { QStringLiteral("rest"), QStringLiteral("rest2d"),
        QStringLiteral("reststeps"), QStringLiteral("sensor"), QStringLiteral("drop"), QStringLiteral("height"),
        QStringLiteral("tankplane"), QStringLiteral("channel"), QStringLiteral("heat"), QStringLiteral("heatimplicit"),
        QStringLiteral("air"), QStringLiteral("source"), QStringLiteral("snow"), QStringLiteral("snowmode"),
        QStringLiteral("dam2d"), QStringLiteral("dam2d25"), QStringLiteral("dam2d50"), QStringLiteral("dam3d"),
        QStringLiteral("dam3d50"), QStringLiteral("fieldbox"), QStringLiteral("solids"), QStringLiteral("solidstart"),
        QStringLiteral("loads"), QStringLiteral("closinggap") }
        + kCapabilityGroups;
    const auto usage = [](std::ostream& out) {
        out << "usage: validation [OUTPUT_FOLDER] [--quick] [--only=GROUP,...] [--budget=SECONDS]\n"
               "                  [--liquid=PROPERTY=VALUE]... [--tank=PROPERTY=VALUE]... [--dam-gap=SPACINGS]\n"
               "groups: "
            << kGroups.join(QLatin1Char(',')).toStdString() << '\n';
    };
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QStringLiteral("--quick"))
            quick = true;
        else if (argument.startsWith(QStringLiteral("--dam-gap=")))
            g_damGap = argument.mid(10).toDouble();
        else if (argument.startsWith(QStringLiteral("--budget=")))
            g_wallBudget = argument.mid(9).toDouble();
        else if (argument.startsWith(QStringLiteral("--liquid=")) && argument.indexOf(QLatin1Char('='), 9) > 9) {
            const int equals = argument.indexOf(QLatin1Char('='), 9);
            g_liquidSettings.emplace_back(argument.mid(9, equals - 9).toLatin1(), argument.mid(equals + 1));
        } else if (argument.startsWith(QStringLiteral("--tank=")) && argument.indexOf(QLatin1Char('='), 7) > 7) {
            const int equals = argument.indexOf(QLatin1Char('='), 7);
            g_tankSettings.emplace_back(argument.mid(7, equals - 7).toLatin1(), argument.mid(equals + 1));
        } else if (argument.startsWith(QStringLiteral("--only="))) {
            only = argument.mid(7).split(QLatin1Char(','));
            for (const QString& group : only)
                if (!kGroups.contains(group)) {
                    std::cerr << "validation: unknown group \"" << group.toStdString() << "\"\n";
                    usage(std::cerr);
                    return 2;
                }
        } else if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
            usage(std::cout);
            return 0;
        } else if (argument.startsWith(QLatin1Char('-'))) {
            // An option mistyped must not become the output folder of a full run.
            std::cerr << "validation: unknown option " << argument.toStdString() << '\n';
            usage(std::cerr);
            return 2;
        } else {
            folder = argument;
        }
    }
    const auto runs = [&only](const QString& group) { return only.isEmpty() || only.contains(group); };
    folder = QDir(folder).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        if (runs(QStringLiteral("rest"))) {
            restingColumn(folder, true, false);
            restingColumn(folder, false, false);
        }
        if (runs(QStringLiteral("rest2d")))
            restingColumn(folder, true, true);
        if (runs(QStringLiteral("reststeps")))
            restingColumnAtSteps(folder);
        if (runs(QStringLiteral("sensor")))
            sensorOnFloor(folder);
        if (runs(QStringLiteral("drop")))
            droppedBlock(folder);
        if (runs(QStringLiteral("height")))
            heightOverSettledPool(folder);
        if (runs(QStringLiteral("tankplane")))
            planeAcrossSettledTank(folder);
        if (runs(QStringLiteral("channel")))
            channelFlow(folder);
        if (runs(QStringLiteral("heat"))) {
            const double coarse = heatAgainstWall(folder, kHeatCoarseSpacing);
            const double fine = heatAgainstWall(folder, 0.5 * kHeatCoarseSpacing);
            // Below a tenth of the 3 % target the deviations no longer measure the resolution: there the finer
            // profile need only stay below that tenth.
            report("heat against a wall: erf deviation at half the spacing / max(at the spacing, 0.3 %)",
                fine / std::max(coarse, 0.003), true, 1.0, "converging: <= 1");
            heatAtInterface(folder);
        }
        if (runs(QStringLiteral("heatimplicit"))) {
            heatAgainstWall(folder, kHeatCoarseSpacing, 10.0);
            heatOfLiquidAndSolidVolume(folder);
        }
        if (runs(QStringLiteral("air"))) {
            liquidUnderAir(folder);
            heatGivenToAir(folder);
            evaporationAgainstFormula(folder);
            heatWithAirSwitchedOnAndOff(folder);
        }
        if (runs(QStringLiteral("source")))
            sourceRates(folder);
        if (runs(QStringLiteral("snow"))) {
            snowColumn(folder, false);
            const int allowed = Core::OMP::get_max_threads();
            for (double drop : { 0.1, 0.3 })
                for (int threads = 1; threads <= std::min(2, allowed); ++threads) {
                    softSnowDrop(folder, drop, threads);
                    Core::OMP::set_num_threads(allowed);
                }
        }
        if (runs(QStringLiteral("snowmode")))
            snowColumn(folder, true);
        if (runs(QStringLiteral("fieldbox")))
            fieldBoxReach(folder);
        capabilityCases(folder, runs);
        if (runs(QStringLiteral("solids"))) {
            solidMotionCases(folder);
            solidContactCases(folder);
        }
        // Runs of "solids" again: only when named.
        if (only.contains(QStringLiteral("closinggap")))
            closingGapStarts(folder);
        if (runs(QStringLiteral("solidstart")))
            solidStartMotion(folder);
        if (runs(QStringLiteral("loads")))
            solidLoadCases(folder);
        std::vector<FrontRun> fronts;
        if (runs(QStringLiteral("dam2d")) || only.contains(QStringLiteral("dam2d25")))
            fronts.push_back(damBreak(folder, true, 25, true, Core::Color32(0, 90, 200, 255)));
        if (runs(QStringLiteral("dam2d")) || only.contains(QStringLiteral("dam2d50")))
            fronts.push_back(damBreak(folder, true, 50, true, Core::Color32(0, 170, 230, 255)));
        if (runs(QStringLiteral("dam3d")))
            fronts.push_back(damBreak(folder, false, 25, true, Core::Color32(0, 140, 0, 255)));
        if (!quick && runs(QStringLiteral("dam3d50")))
            fronts.push_back(damBreak(folder, false, 50, false, Core::Color32(120, 200, 0, 255)));
        const auto errorOf = [&](const std::string& label) {
            for (const FrontRun& front : fronts)
                if (front.label == label)
                    return front.meanError;
            return std::numeric_limits<double>::quiet_NaN();
        };
        // Converged: the finer column's error after its delay no further from the coarser one's than this.
        for (const char* dims : { "2-D", "3-D" }) {
            const double coarse = errorOf(std::string(dims) + " dam break, 25 across a");
            const double fine = errorOf(std::string(dims) + " dam break, 50 across a");
            if (std::isfinite(fine) && std::isfinite(coarse))
                report(std::string(dims) + " surge front: |error at 50 across - at 25 across| (a)",
                    std::abs(fine - coarse), true, 0.02, "converged in resolution: 0");
        }
        const QString plot = folder + QStringLiteral("/surge_front.png");
        std::cout << (plotFronts(fronts, plot) ? "plot: " + plot.toStdString() : std::string("plot: not written"))
                  << '\n';
    } catch (const std::exception& error) {
        std::cerr << "validation: " << error.what() << '\n';
        return 1;
    }
    std::size_t missed = 0;
    for (const Figure& figure : g_figures)
        missed += figure.passed ? 0 : 1;
    std::printf("%zu figures, %zu missed, in %.0f s\n", g_figures.size(), missed,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::cout << (missed == 0 ? "validation: passed\n" : "validation: FAILED\n");
    return missed == 0 ? 0 : 1;
}
