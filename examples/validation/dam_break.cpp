// The dam break against Martin & Moyce's surge front, and its plot.
#include "validation.h"

namespace Validation {

// Martin, J. C. and Moyce, W. J. (1952), "Part IV. An experimental study of the collapse of liquid columns on a
// rigid horizontal plane", Phil. Trans. R. Soc. Lond. A 244, 312-324, Table 2 (n² = 2, a = 2.25 in): the surge
// front Z = x/a at the times T = t·sqrt(2g/a).
constexpr std::array<double, 15> kMartinMoyceT
    = { 0.41, 0.84, 1.19, 1.43, 1.63, 1.83, 1.98, 2.20, 2.32, 2.51, 2.65, 2.83, 2.98, 3.11, 3.33 };
constexpr std::array<double, 15> kMartinMoyceZ
    = { 1.11, 1.22, 1.44, 1.67, 1.89, 2.11, 2.33, 2.56, 2.78, 3.00, 3.22, 3.44, 3.67, 3.89, 4.11 };

// Martin & Moyce's T has no measured origin: their records were normalised so that they agree at a finite spread,
// and the gate's release lies inside it. The simulation starts at the release, so it is scored after the one delay
// dT within [0, kLargestDelay] that fits the table best; every inviscid model of the column found (finite-element
// and volume-of-fluid, level-set, MLS-MPM, position-based and weakly compressible SPH codes) leads the table by
// 0.2-0.4 a undelayed and sits on it after a delay of 0.1-0.25 (docs/decisions/validation.md).
constexpr double kLargestDelay = 0.25;
/// The table's late front speed, between these two of its times: 1.35 there, 1.34-1.56 in Lobovsky et al. (2014),
/// whose 100 runs per depth give the average front speed for t sqrt(g/H) > 1.
constexpr double kLateFrom = 2.51;
constexpr double kLateTo = 3.33;

/// An SPH peer's spray under the same conditions: SPlisHSPlasH 2.16 (IISPH, two-dimensional, boundary particles,
/// the same column and tank, the same scoring, a start at the rest density and no viscosity), run outside this
/// project: the highest particle over H and the largest shares of the particles above 1.5 H and 2.5 H.
struct PeerSpray
{
    int across;
    double highest;
    double above15;
    double above25;
};
constexpr std::array<PeerSpray, 2> kPeerSpray { { { 25, 3.98, 0.048, 0.014 }, { 50, 3.99, 0.051, 0.021 } } };
/// How far above the peer's spray a figure may lie.
constexpr double kPeerMargin = 1.10;

double frontAt(const FrontRun& front, double T)
{
    if (front.T.empty())
        return std::numeric_limits<double>::quiet_NaN();
    if (T <= front.T.front())
        return front.Z.front();
    const auto after = std::upper_bound(front.T.begin(), front.T.end(), T);
    if (after == front.T.end())
        return std::numeric_limits<double>::quiet_NaN();
    const std::size_t k = static_cast<std::size_t>(after - front.T.begin());
    const double f = (T - front.T[k - 1]) / (front.T[k] - front.T[k - 1]);
    return front.Z[k - 1] + f * (front.Z[k] - front.Z[k - 1]);
}

double frontError(const FrontRun& front, double delay)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        sum += std::abs(frontAt(front, kMartinMoyceT[k] - delay) - kMartinMoyceZ[k]);
    return sum / static_cast<double>(kMartinMoyceT.size());
}

/// Cases 3 to 6 for a dam break of a column a wide and 2a high against the tank's left wall. A full run goes on past
/// the impact on the far wall and the run-up after it, for the energy and the spray.
FrontRun damBreak(const QString& folder, bool twoDimensional, int across, bool full, Core::Color32 color)
{
    const double a = 0.1;
    const double s = a / across;
    CaseSetup setup;
    setup.name = std::string(twoDimensional ? "2-D" : "3-D") + " dam break, " + std::to_string(across) + " across a";
    setup.twoDimensional = twoDimensional;
    setup.spacing = s;
    // The tank: 5a long, so that the front runs free up to Martin & Moyce's last time; as wide as the column in 3D.
    const double length = 5.0 * a;
    const double width = twoDimensional ? 10.0 * s : a;
    setup.tank = vec3d(length, 3.0 * a, width);
    setup.block = vec3d(a, 2.0 * a, width);
    setup.blockCentre = vec3d(-0.5 * length + 0.5 * a + g_damGap * s, a + g_damGap * s, 0.0);
    if (twoDimensional) {
        setup.block[2] = s;
    }
    const double timeScale = std::sqrt(2.0 * kGravity / a);
    const double lastT = kMartinMoyceT.back();
    setup.seconds = (full ? 8.0 : lastT + 0.05) / timeScale;
    std::printf("%s: column %.2f x %.2f m, spacing %.4f m, tank %.2f x %.2f m, %.3f s\n", setup.name.c_str(), a,
        2.0 * a, s, length, width, setup.seconds);
    const auto start = std::chrono::steady_clock::now();
    CaseRun run(setup,
        folder
            + QString::fromStdString("/dam_" + std::string(twoDimensional ? "2d_" : "3d_") + std::to_string(across)));
    const double wall = -0.5 * length;
    const double H = run.startTop() + 0.5 * s;
    std::printf("  %zu particles, column height %.4f m, gravity %.3f m/s^2\n", run.count(), H, run.gravity());
    FrontRun front;
    front.label = setup.name;
    front.color = color;
    // The front as the release left it, at the time the source filled the column.
    front.T.push_back(run.time() * timeScale);
    front.Z.push_back((run.largestX() + 0.5 * s - wall) / a);
    EnergyWatch energy(run);
    double highest = 0.0;
    std::size_t above15 = 0;
    std::size_t above25 = 0;
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        highest = std::max(highest, run.highest());
        above15 = std::max(above15, run.above(1.5 * H));
        above25 = std::max(above25, run.above(2.5 * H));
        const double T = run.time() * timeScale;
        if (T <= lastT + 0.05) {
            front.T.push_back(T);
            front.Z.push_back((run.largestX() + 0.5 * s - wall) / a);
        }
    }
    // The delay that fits the table best, on a grid of a two-thousandth.
    front.unshiftedError = frontError(front, 0.0);
    front.meanError = front.unshiftedError;
    for (int k = 1; k <= 500; ++k) {
        const double delay = kLargestDelay * k / 500.0;
        const double error = frontError(front, delay);
        if (error < front.meanError) {
            front.meanError = error;
            front.delay = delay;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %d steps in %.1f s; front Z at Martin & Moyce's T, undelayed / after the delay %.3f / experiment:\n",
        run.steps(), seconds, front.delay);
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        std::printf("    T %.2f: %.3f / %.3f / %.2f\n", kMartinMoyceT[k], frontAt(front, kMartinMoyceT[k]),
            frontAt(front, kMartinMoyceT[k] - front.delay), kMartinMoyceZ[k]);
    const double lateSpeed
        = (frontAt(front, kLateTo - front.delay) - frontAt(front, kLateFrom - front.delay)) / (kLateTo - kLateFrom);
    inform(setup.name + ": release delay dT fitted to the table", front.delay,
        "Martin & Moyce's T has no measured origin; dT in [0, 0.25]");
    const std::string peerUndelayed = !twoDimensional ? ""
        : across == 25                                ? "; SPlisHSPlasH 2.16 IISPH 0.344 a"
        : across == 50                                ? "; SPlisHSPlasH 2.16 IISPH 0.324 a"
                                                      : "";
    inform(setup.name + ": surge front mean |Z - Z_exp| undelayed (a)", front.unshiftedError,
        "inviscid models 0.2-0.4 a" + peerUndelayed);
    report(setup.name + ": surge front mean |Z - Z_exp| after the delay (a)", front.meanError, true, 0.06,
        "Martin & Moyce 1952, Table 2 (n^2 = 2), after dT");
    report(setup.name + ": late front speed dZ/dT, T = 2.51-3.33", lateSpeed, false, 1.3,
        "Martin & Moyce 1.35; Lobovsky et al. 2014 1.34-1.56");
    report(setup.name + ": late front speed dZ/dT, T = 2.51-3.33 ", lateSpeed, true, 1.7,
        "Martin & Moyce 1.35; Lobovsky et al. 2014 1.34-1.56");
    if (full) {
        report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
            "energy conservation: never grows");
        const double shares[2] = { static_cast<double>(above15) / static_cast<double>(run.startCount()),
            static_cast<double>(above25) / static_cast<double>(run.startCount()) };
        const auto peer = std::find_if(
            kPeerSpray.begin(), kPeerSpray.end(), [across](const PeerSpray& p) { return p.across == across; });
        const std::string figures[3]
            = { setup.name + ": highest particle / H", setup.name + ": largest share of the particles above 1.5 H",
                  setup.name + ": largest share of the particles above 2.5 H" };
        const double values[3] = { highest / H, shares[0], shares[1] };
        if (twoDimensional && peer != kPeerSpray.end()) {
            const double references[3] = { peer->highest, peer->above15, peer->above25 };
            // The highest particle is one particle of the jet up the far wall: it moves by a fifth and more with
            // the thread count alone (3.81 to 5.23 H measured), so it is printed beside the peer's, and the spray is
            // judged by the two shares.
            inform(figures[0], values[0],
                "SPlisHSPlasH 2.16 IISPH " + QString::number(references[0], 'g', 3).toStdString()
                    + "; one particle, moves with the thread count");
            for (int k = 1; k < 3; ++k)
                report(figures[k], values[k], true, kPeerMargin * references[k],
                    "SPlisHSPlasH 2.16 IISPH " + QString::number(references[k], 'g', 3).toStdString()
                        + ", same column, +10 %");
        } else {
            // The peer's figures are two-dimensional; a three-dimensional tank's spray is printed beside them.
            for (int k = 0; k < 3; ++k)
                inform(figures[k], values[k], "2-D SPlisHSPlasH 2.16: 3.98-3.99 H, 4.8-5.1 %, 1.4-2.1 %");
        }
    }
    reportIntegrity(run, setup.name);
    return front;
}

/// The fronts against the experiment, each after its delay (solid) and as simulated (dashed), drawn with the engine's
/// own image and text drawing.
bool plotFronts(const std::vector<FrontRun>& fronts, const QString& path)
{
    using Core::Color32;
    const int width = 1000;
    const int height = 600;
    const int left = 70;
    const int right = 360;
    const int top = 40;
    const int bottom = 60;
    Core::Image image(width, height);
    std::fill(image.m_Pixels.begin(), image.m_Pixels.end(), Color32(255, 255, 255, 255));
    const double maxT = 3.5;
    const double minZ = 1.0;
    const double maxZ = 4.5;
    const auto px = [&](double T) { return left + static_cast<int>(std::lround(T / maxT * (width - left - right))); };
    const auto py = [&](double Z) {
        return height - bottom - static_cast<int>(std::lround((Z - minZ) / (maxZ - minZ) * (height - top - bottom)));
    };
    const auto plot = [&](int x, int y, const Color32& c) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            image.m_Pixels[static_cast<std::size_t>(x + width * y)] = c;
    };
    // A dashed line draws the first half of every sixteen pixels, carried over from one segment to the next.
    int dash = 0;
    const auto line = [&](int x0, int y0, int x1, int y1, const Color32& c, bool dashed = false) {
        const int dx = std::abs(x1 - x0);
        const int dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1;
        const int sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        while (true) {
            if (!dashed || (dash++ / 8) % 2 == 0) {
                plot(x0, y0, c);
                plot(x0, y0 + 1, c);
            }
            if (x0 == x1 && y0 == y1)
                break;
            const int e2 = 2 * error;
            if (e2 >= dy) {
                error += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                error += dx;
                y0 += sy;
            }
        }
    };
    const Color32 black(0, 0, 0, 255);
    const Color32 grey(200, 200, 200, 255);
    auto& font = Core::InlineSingleton<Core::Image::FontManager>::Instance();
    font.setFontSize(10);
    for (int k = 0; k <= 7; ++k) {
        const double T = 0.5 * k;
        line(px(T), py(minZ), px(T), py(maxZ), grey);
        image.drawText(px(T) - 8, py(minZ) + 18, QString::number(T, 'f', 1), black);
    }
    for (int k = 0; k <= 7; ++k) {
        const double Z = minZ + 0.5 * k;
        line(px(0.0), py(Z), px(maxT), py(Z), grey);
        image.drawText(left - 35, py(Z) + 5, QString::number(Z, 'f', 1), black);
    }
    line(px(0.0), py(minZ), px(maxT), py(minZ), black);
    line(px(0.0), py(minZ), px(0.0), py(maxZ), black);
    image.drawText(px(0.0) + 150, height - 15, QStringLiteral("T = t sqrt(2g/a)"), black);
    image.drawText(10, top - 15,
        QStringLiteral("Z = x/a: surge front of a column a wide, 2a high (n^2 = 2); solid: after the release delay dT, "
                       "dashed: as simulated"),
        black);
    int legend = top + 10;
    const int key = width - right + 15;
    for (const FrontRun& front : fronts) {
        for (const bool delayed : { true, false }) {
            const double shift = delayed ? front.delay : 0.0;
            dash = 0;
            // Delayed, the column stands until dT.
            if (delayed && !front.T.empty())
                line(px(0.0), py(front.Z.front()), px(front.T.front() + shift), py(front.Z.front()), front.color);
            for (std::size_t k = 1; k < front.T.size(); ++k)
                if (front.Z[k] <= maxZ && front.T[k] + shift <= maxT)
                    line(px(front.T[k - 1] + shift), py(front.Z[k - 1]), px(front.T[k] + shift), py(front.Z[k]),
                        front.color, !delayed);
            dash = 0;
            line(key, legend - 4, key + 25, legend - 4, front.color, !delayed);
            image.drawText(key + 30, legend,
                delayed ? QString::fromStdString(front.label)
                        + QStringLiteral(": %1 a after dT %2")
                              .arg(front.meanError, 0, 'f', 3)
                              .arg(front.delay, 0, 'f', 3)
                        : QStringLiteral("    as simulated: %1 a").arg(front.unshiftedError, 0, 'f', 3),
                black);
            legend += 18;
        }
        legend += 6;
    }
    const Color32 red(200, 0, 0, 255);
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k) {
        const int x = px(kMartinMoyceT[k]);
        const int y = py(kMartinMoyceZ[k]);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                plot(x + dx, y + dy, red);
    }
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx)
            plot(key + 12 + dx, legend - 4 + dy, red);
    image.drawText(key + 30, legend, QStringLiteral("Martin & Moyce 1952, Table 2"), black);
    return image.save(path.toLocal8Bit());
}

} // namespace Validation
