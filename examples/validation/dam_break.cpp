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

/// Cases 3 to 6 for a dam break of a column a wide and 2a high against the tank's left wall.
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
    // A full run goes on past the impact on the far wall and the run-up after it.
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
    EnergyWatch energy(run);
    double highest = 0.0;
    std::size_t above15 = 0;
    double previousT = 0.0;
    double previousZ = (run.largestX() + 0.5 * s - wall) / a;
    std::vector<double> atTable(kMartinMoyceT.size(), std::numeric_limits<double>::quiet_NaN());
    while (run.time() < setup.seconds - 1e-9 && run.withinBudget()) {
        run.step();
        energy.sample(run, kFrameLength);
        highest = std::max(highest, run.highest());
        above15 = std::max(above15, run.above(1.5 * H));
        const double T = run.time() * timeScale;
        const double Z = (run.largestX() + 0.5 * s - wall) / a;
        if (T <= lastT + 0.05) {
            front.T.push_back(T);
            front.Z.push_back(Z);
        }
        for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
            if (previousT < kMartinMoyceT[k] && T >= kMartinMoyceT[k])
                atTable[k] = previousZ + (Z - previousZ) * (kMartinMoyceT[k] - previousT) / (T - previousT);
        previousT = T;
        previousZ = Z;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        sum += std::abs(atTable[k] - kMartinMoyceZ[k]);
    front.meanError = sum / static_cast<double>(kMartinMoyceT.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %d steps in %.1f s; front Z at Martin & Moyce's T:\n   ", run.steps(), seconds);
    for (std::size_t k = 0; k < kMartinMoyceT.size(); ++k)
        std::printf(" %.2f:%.2f/%.2f", kMartinMoyceT[k], atTable[k], kMartinMoyceZ[k]);
    std::printf("  (T: simulated/experiment)\n");
    report(setup.name + ": surge front mean |Z - Z_exp| (a)", front.meanError, true, 0.06, "Martin & Moyce 1952");
    if (full) {
        report(setup.name + ": largest frame-to-frame energy growth / start", energy.largestGrowth(), true, 0.001,
            "closed tank: <= 0");
        report(setup.name + ": highest particle / H", highest / H, true, 2.5, "run-up on the wall");
        report(setup.name + ": share of particles above 1.5 H", static_cast<double>(above15) / run.startCount(), true,
            0.001, "run-up on the wall");
    }
    reportIntegrity(run, setup.name);
    return front;
}

/// The fronts against the experiment, drawn with the engine's own image and text drawing.
bool plotFronts(const std::vector<FrontRun>& fronts, const QString& path)
{
    using Core::Color32;
    const int width = 900;
    const int height = 600;
    const int left = 70;
    const int right = 260;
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
    const auto line = [&](int x0, int y0, int x1, int y1, const Color32& c) {
        const int dx = std::abs(x1 - x0);
        const int dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1;
        const int sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        while (true) {
            plot(x0, y0, c);
            plot(x0, y0 + 1, c);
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
    image.drawText(10, top - 15, QStringLiteral("Z = x/a: surge front of a column a wide, 2a high (n^2 = 2)"), black);
    int legend = top + 10;
    for (const FrontRun& front : fronts) {
        for (std::size_t k = 1; k < front.T.size(); ++k)
            if (front.Z[k] <= maxZ && front.T[k] <= maxT)
                line(px(front.T[k - 1]), py(front.Z[k - 1]), px(front.T[k]), py(front.Z[k]), front.color);
        line(width - right + 15, legend - 4, width - right + 40, legend - 4, front.color);
        image.drawText(width - right + 45, legend,
            QString::fromStdString(front.label) + QStringLiteral(": %1 a").arg(front.meanError, 0, 'f', 3), black);
        legend += 20;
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
            plot(width - right + 27 + dx, legend - 4 + dy, red);
    image.drawText(width - right + 45, legend, QStringLiteral("Martin & Moyce 1952"), black);
    return image.save(path.toLocal8Bit());
}

} // namespace Validation
