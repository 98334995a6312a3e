// The CSV export of a snow elastic system: b and the columns of A from unit probes, for both Krylov solvers, one or
// two coupled snow solvers, particles outside the system, a repeated export and a missing folder, and the probe
// plan of two workers.

#include "core/persistence/scene_serializer.h"
#include "core/solvers/krylov/system_export.h"
#include "core/solvers/snow_solver.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"

#include "common/file_text.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "common/saved_scene.h"
#include "common/scene_time.h"
#include "scene/scene_managers_support.h"
#include "solvers/krylov/krylov_test_system.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::DenseKrylovSystem;

namespace {

/// A scene whose cache lies in a temporary folder, with snow solvers of its liquid manager.
struct KrylovExportScene
{
    KrylovExportScene()
    {
        Merix::Test::saveSceneInto(managed.scene.serializer(), temp.path());
        Merix::Test::setSceneTime(managed.scene.sceneState(), 0.04);
    }
    /// A snow solver whose export folder exists when `withFolder`.
    SnowSolver* addSnow(const QString& name, bool withFolder = true)
    {
        auto* snow = static_cast<SnowSolver*>(managed.create(QStringLiteral("Snow solver"), name));
        snow->setWriteAbtoCSV(true);
        if (withFolder)
            QDir().mkpath(snow->absoluteCacheDataPath());
        return snow;
    }

    QTemporaryDir temp;
    Merix::Test::ManagedScene managed;
};

/// The cells of every line of an export file.
std::vector<std::vector<double>> exportedLines(SnowSolver* snow, const char* file)
{
    const std::string text = Merix::Test::readFileText(snow->absoluteCacheDataPath() + QLatin1Char('/') + file);
    std::vector<std::vector<double>> lines;
    for (const QString& line : QString::fromStdString(text).split(QLatin1Char('\n'))) {
        std::vector<double> cells;
        for (const QString& cell : line.split(QLatin1Char(';')))
            cells.push_back(cell.toDouble());
        lines.push_back(cells);
    }
    return lines;
}

/// The exporting solvers' systems: the data of each Krylov object is its phase, which names its snow solver.
template <template <class, class> class SolverTemplate>
struct SnowExport
{
    using System = DenseKrylovSystem<Math::vec3f, SolverTemplate, SnowLinearSolverData>;
    using Solver = typename System::Solver;
    using Exporter = AComputer<Solver, Math::vec3f, typename System::Phase>;

    SnowExport(const std::vector<SnowSolver*>& snows, const std::vector<std::size_t>& counts, Eigen::MatrixXd a,
        Eigen::VectorXd b)
        : system(std::vector<ParticleSolver*>(snows.begin(), snows.end()), counts, std::move(a), std::move(b))
    {
        for (std::size_t k = 0; k < snows.size(); ++k)
            system.phase(k).m_snowSolver = snows[k];
    }

    void prepare() { Exporter::prepare(state, {}, system.solvers(), system.initialResidual(), system.isValid()); }
    void solve()
    {
        Exporter::solve(state, {}, system.solvers(), System::applyA(), System::solution(), System::converged(),
            System::isValid(), NoProductPreparation {}, system.precondition());
    }

    ParticleWorldState state;
    System system;
};

/// `expected(line, cell)` against the lines of a file.
template <class Expected>
void expectLines(
    const std::vector<std::vector<double>>& lines, std::size_t count, std::size_t cells, const Expected& expected)
{
    ASSERT_EQ(lines.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(lines[k].size(), cells) << "line " << k;
        for (std::size_t c = 0; c < cells; ++c)
            EXPECT_NEAR(lines[k][c], expected(k, c), 1e-5 * (1.0 + std::abs(expected(k, c)))) << k << ", " << c;
    }
}

template <template <class, class> class SolverTemplate>
void expectColumnsOfOneSolver(bool preconditioned)
{
    SCOPED_TRACE(preconditioned ? "preconditioned" : "plain");
    KrylovExportScene scene;
    SnowSolver* snow = scene.addSnow(QStringLiteral("Snow"));
    const Eigen::MatrixXd a = Merix::Test::krylovNonSymmetricMatrix(9, 21);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(9, 1.0, 3.0);
    SnowExport<SolverTemplate> exporting({ snow }, { 3 }, a, b);
    exporting.system.setJacobiPreconditioner(preconditioned);
    exporting.prepare();
    exporting.solve();
    expectLines(exportedLines(snow, "b_0_040000.csv"), 1, 9, [&b](std::size_t, std::size_t c) { return b(c); });
    // Line 3i + j is column (i, j) of A, scaled by the inverse diagonal there with the preconditioner.
    expectLines(exportedLines(snow, "A_0_040000.csv"), 9, 9,
        [&](std::size_t k, std::size_t c) { return a(c, k) / (preconditioned ? a(k, k) : 1.0); });
    for (const auto& column : snow->particlesConst()->buffers())
        EXPECT_EQ(column->flags() & Krylov::kExportMark, 0u) << column->name();
}

} // namespace

TEST(SystemExport, OneSolverWritesBAndTheColumnsOfA)
{
    for (const bool preconditioned : { false, true }) {
        expectColumnsOfOneSolver<MultiphaseCgSolver>(preconditioned);
        expectColumnsOfOneSolver<MultiphaseBicgstabSolver>(preconditioned);
    }
}

TEST(SystemExport, AParticleOutsideTheSystemIsZeroInEveryLine)
{
    KrylovExportScene scene;
    SnowSolver* snow = scene.addSnow(QStringLiteral("Snow"));
    const Eigen::MatrixXd a = Merix::Test::krylovNonSymmetricMatrix(9, 22);
    SnowExport<MultiphaseCgSolver> exporting({ snow }, { 3 }, a, Eigen::VectorXd::Ones(9));
    exporting.system.phase(0).valid[1] = 0;
    // A direction left from an earlier solve at the particle must not leak into the columns.
    exporting.system.phase(0).solver->m_basisVector[1] = Math::vec3f(5.0f, 5.0f, 5.0f);
    exporting.prepare();
    exporting.solve();
    const auto inside = [](std::size_t dof) { return dof / 3 != 1; };
    expectLines(
        exportedLines(snow, "b_0_040000.csv"), 1, 9, [&](std::size_t, std::size_t c) { return inside(c) ? 1.0 : 0.0; });
    expectLines(exportedLines(snow, "A_0_040000.csv"), 9, 9,
        [&](std::size_t k, std::size_t c) { return inside(k) && inside(c) ? a(c, k) : 0.0; });
}

TEST(SystemExport, OnlyTheExportingSolverOfTwoWritesAndEachExportStartsAfresh)
{
    KrylovExportScene scene;
    SnowSolver* first = scene.addSnow(QStringLiteral("SnowA"));
    SnowSolver* second = scene.addSnow(QStringLiteral("SnowB"));
    first->setWriteAbtoCSV(false);
    const Eigen::MatrixXd a = Merix::Test::krylovNonSymmetricMatrix(15, 23);
    SnowExport<MultiphaseBicgstabSolver> exporting({ first, second }, { 2, 3 }, a, Eigen::VectorXd::Ones(15));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The probes leave the last column in the solution columns: the start of the next b is zero again.
        exporting.system.m_b = Eigen::VectorXd::Constant(15, 1.0 + round);
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t i = 0; i < exporting.system.phase(k).valid.size(); ++i)
                exporting.system.phase(k).x[i] = Math::vec3f();
        exporting.prepare();
        exporting.solve();
        // Every probe puts its unit entry into one solver at one particle: 15 lines, each the rows of the second
        // solver's particles of one column of A.
        expectLines(
            exportedLines(second, "b_0_040000.csv"), 1, 9, [round](std::size_t, std::size_t) { return 1.0 + round; });
        expectLines(
            exportedLines(second, "A_0_040000.csv"), 15, 9, [&a](std::size_t k, std::size_t c) { return a(6 + c, k); });
    }
    EXPECT_TRUE(QDir(first->absoluteCacheDataPath()).entryList(QDir::Files).isEmpty());
}

TEST(SystemExport, AFileThatCannotBeWrittenIsNamedInAWarning)
{
    KrylovExportScene scene;
    SnowSolver* snow = scene.addSnow(QStringLiteral("Snow"), false);
    SnowExport<MultiphaseCgSolver> exporting(
        { snow }, { 1 }, Eigen::MatrixXd::Identity(3, 3), Eigen::VectorXd::Ones(3));
    Merix::Test::MessageCapture capture;
    exporting.prepare();
    const QString b = snow->absoluteCacheDataPath() + QStringLiteral("/b_0_040000.csv");
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QStringLiteral("The linear system could not be written to ") + b + QLatin1Char('.')));
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_EQ(exporting.system.phase(0).solver->m_residual[0], Math::vec3f(1.0f, 1.0f, 1.0f)) << "b is still formed";
}

TEST(SystemExport, TwoWorkersRunTheProbesOfBothWorkersParticles)
{
    using Merix::Test::ReplayMpiBackend;
    KrylovExportScene scene;
    SnowSolver* snow = scene.addSnow(QStringLiteral("Snow"));
    const Eigen::MatrixXd a = Merix::Test::krylovNonSymmetricMatrix(6, 24);
    SnowExport<MultiphaseCgSolver> exporting({ snow }, { 2 }, a, Eigen::VectorXd::Ones(6));
    ReplayMpiBackend::Traffic traffic;
    // Worker 1 has three particles: its count comes in the second of the two count reductions.
    traffic.inbox[1]
        = { ReplayMpiBackend::bytesOf(std::uint64_t { 0 }), ReplayMpiBackend::bytesOf(std::uint64_t { 3 }) };
    {
        ReplayMpiBackend::Installed workers(2, 0, &traffic);
        exporting.solve();
    }
    // This worker's six probes, then nine of the other worker's, which put no unit entry here.
    expectLines(exportedLines(snow, "A_0_040000.csv"), 15, 6,
        [&a](std::size_t k, std::size_t c) { return k < 6 ? a(c, k) : 0.0; });
    EXPECT_TRUE(traffic.inbox[1].empty());
}
