// The lineage table of a solver's resampled particles: sorted queries, cropping back to the next free ID, the
// file in the solver's folder, and damaged files refused with the table unchanged.

#include "core/buffers/buffer_set.h"
#include "core/parallel/sort.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_history.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using Merix::Test::SceneTestSolver;
using Merix::Test::SolverScene;

namespace ParticleHistoryTest {

using Record = ParticleHistory::ParticleWithParent;

std::vector<std::uint32_t> column(const ParticleHistory& history, const std::string& name)
{
    const auto* ids = history.records().getTypedBuffer<std::uint32_t>(name);
    return std::vector<std::uint32_t>(ids->typedData(), ids->typedData() + history.numRecords());
}

bool anyStartsWith(const std::vector<QString>& texts, const QString& start)
{
    return std::any_of(texts.begin(), texts.end(), [&start](const QString& text) { return text.startsWith(start); });
}

std::string fileBytes(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const QString& path, const std::string& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Keeps the process-wide sorting method of a test to itself.
struct SortingMethodGuard
{
    explicit SortingMethodGuard(Sort::SortingMethod method)
        : saved(InlineSingleton<Sort>::Instance().sortingMethod.load())
    {
        InlineSingleton<Sort>::Instance().sortingMethod = method;
    }
    ~SortingMethodGuard() { InlineSingleton<Sort>::Instance().sortingMethod = saved; }
    Sort::SortingMethod saved;
};

TEST(ParticleHistoryQueries, ParentsAreFoundOnceTheTableIsSorted)
{
    ParticleHistory history(nullptr);
    EXPECT_FALSE(history.getParent(0).found) << "an empty table knows no particle";
    history.prepareForQueries();
    history.addParticles({ { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 } });
    history.prepareForQueries();
    EXPECT_EQ(column(history, "ID"), (std::vector<std::uint32_t> { 3, 5, 9 }));
    const ParticleHistory::ParentLookup three = history.getParent(3);
    EXPECT_TRUE(three.found);
    EXPECT_EQ(three.parent.parentId, 2u);
    EXPECT_EQ(three.parent.parentLevel, 1u);
    EXPECT_EQ(history.getParent(9).parent.parentId, 4u);
    for (unsigned int missing : { 0u, 4u, 6u, 10u, 0xFFFFFFFFu })
        EXPECT_FALSE(history.getParent(missing).found) << missing;
    // The columns carry the flags under which they are reordered and stored.
    for (const auto& buffer : history.records().buffers())
        EXPECT_EQ(buffer->flags(), 3u) << buffer->name();
}

TEST(ParticleHistoryQueries, LargeTablesSortAlikeWithEverySortingMethodAndTeam)
{
    // Above 5000 rows the keys are made in parallel; every method gives the same sorted table.
    std::vector<std::uint32_t> ids(12000);
    std::iota(ids.begin(), ids.end(), 100u);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    std::vector<Record> records;
    for (std::uint32_t id : ids)
        records.push_back({ id, id / 2, static_cast<std::uint8_t>(id % 3) });
    for (Sort::SortingMethod method : { Sort::SortingMethod::STLSort, Sort::SortingMethod::StableSort,
             Sort::SortingMethod::ParallelSort, Sort::SortingMethod::TimSort,
             Sort::SortingMethod::FullyParallelSort }) {
        for (int threads : { 1, 4 }) {
            SCOPED_TRACE(testing::Message() << "method " << static_cast<int>(method) << ", " << threads << " threads");
            const SortingMethodGuard sorting(method);
            const Merix::Test::MaxThreadsGuard team(threads);
            ParticleHistory history(nullptr);
            history.addParticles(records);
            history.prepareForQueries();
            const std::vector<std::uint32_t> sorted = column(history, "ID");
            ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
            for (std::uint32_t id : { 100u, 5003u, 12099u }) {
                const ParticleHistory::ParentLookup lookup = history.getParent(id);
                ASSERT_TRUE(lookup.found);
                EXPECT_EQ(lookup.parent.parentId, id / 2);
                EXPECT_EQ(lookup.parent.parentLevel, id % 3);
            }
            EXPECT_FALSE(history.getParent(99).found);
            history.cropAfter(6100);
            EXPECT_EQ(history.numRecords(), 6000u);
            EXPECT_EQ(history.getParent(6099).parent.parentId, 3049u);
            EXPECT_FALSE(history.getParent(6100).found);
        }
    }
}

TEST(ParticleHistoryQueries, CroppingKeepsTheIdsBelowTheNextFreeOneSorted)
{
    struct Case
    {
        unsigned int nextId;
        std::vector<std::uint32_t> kept;
    };
    const Case cases[] = {
        { 5, { 3 } }, // a row whose ID equals the next free ID goes
        { 6, { 3, 5 } },
        { 100, { 3, 5, 9 } },
        { 0, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cropAfter(" << c.nextId << ")");
        ParticleHistory history(nullptr);
        history.addParticles({ { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 } });
        history.cropAfter(c.nextId);
        EXPECT_EQ(column(history, "ID"), c.kept);
        if (!c.kept.empty()) {
            EXPECT_EQ(history.getParent(3).parent.parentId, 2u) << "the kept rows keep their parents";
        }
    }
    ParticleHistory empty(nullptr);
    empty.cropAfter(10);
    EXPECT_EQ(empty.numRecords(), 0u);
}

/// A liquid of a saved scene, and the path of its lineage file.
struct HistoryFile : testing::Test
{
    HistoryFile()
    {
        Merix::Test::saveSceneInto(scene.managed.scene.serializer(), folder.path());
        solver = scene.add(QStringLiteral("Water"));
    }
    ParticleHistory& history() { return *solver->getParticleHistory(); }
    static QString pathOf(const ParticleSolver& owner)
    {
        return QFileInfo(owner.frameDataStorageItem()->absolutePath({ 0 })).absolutePath()
            + QStringLiteral("/particle_history.ph");
    }
    /// A solver "Reopened" initialised from the stored data, its file holding `bytes`.
    SceneTestSolver* reopen(const std::string& bytes)
    {
        const QString path = QFileInfo(pathOf(*solver)).absolutePath() + QStringLiteral("/../Reopened");
        writeFile(QDir::cleanPath(path) + QStringLiteral("/particle_history.ph"), bytes);
        auto* reopened = static_cast<SceneTestSolver*>(
            scene.liquids.createObject(QStringLiteral("Test solver"), QStringLiteral("Reopened")));
        scene.managed.enter(reopened);
        reopened->initialize(Constants::InitMode::FromData);
        return reopened;
    }

    QTemporaryDir folder;
    SolverScene scene;
    SceneTestSolver* solver = nullptr;
};

TEST_F(HistoryFile, ATableWithRowsIsWrittenAndAFreshSolverReadsIt)
{
    history().saveToFile();
    EXPECT_FALSE(QFile::exists(pathOf(*solver))) << "no rows, no file";
    history().addParticles({ { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 } });
    history().saveToFile();
    ASSERT_TRUE(QFile::exists(pathOf(*solver)));

    SceneTestSolver* reopened = reopen(fileBytes(pathOf(*solver)));
    ParticleHistory& loaded = *reopened->getParticleHistory();
    EXPECT_EQ(column(loaded, "ID"), (std::vector<std::uint32_t> { 9, 3, 5 })) << "rows in stored order";
    EXPECT_EQ(column(loaded, "ParentIds"), (std::vector<std::uint32_t> { 4, 2, 1 }));
    loaded.prepareForQueries();
    EXPECT_EQ(loaded.getParent(3).parent.parentLevel, 1u);

    // A missing file changes nothing and says nothing.
    QFile::remove(pathOf(*solver));
    MessageCapture capture;
    history().loadFromFile();
    EXPECT_EQ(history().numRecords(), 3u);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
}

TEST_F(HistoryFile, TheSolverCropsItsLineageWithItsNextFreeId)
{
    solver->resizeParticlesVector(2, false);
    solver->id(0) = 3;
    solver->id(1) = 6;
    history().addParticles({ { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 }, { 7, 1, 0 } });
    solver->recomputeNextParticleID();
    EXPECT_EQ(column(history(), "ID"), (std::vector<std::uint32_t> { 3, 5 }));
}

TEST_F(HistoryFile, ADamagedFileIsRefusedAndTheTableStaysAsItWas)
{
    history().addParticles({ { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 } });
    history().saveToFile();
    const std::string good = fileBytes(pathOf(*solver));
    ASSERT_GT(good.size(), 12u);
    history().addParticles({ { 11, 1, 0 } });
    const std::vector<std::uint32_t> before = column(history(), "ID");
    const std::string failure
        = "Reading the particle history failed for file location: " + pathOf(*solver).toStdString();

    // Cut at every byte: refused with the reason, the four rows held stay.
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "cut at " << size);
        writeFile(pathOf(*solver), good.substr(0, size));
        MessageCapture capture;
        try {
            history().loadFromFile();
            ADD_FAILURE() << "a cut file was read";
        } catch (const IoFailure& error) {
            EXPECT_EQ(std::string(error.what()).rfind(failure, 0), 0u) << error.what();
        }
        EXPECT_TRUE(anyStartsWith(capture.texts(QtCriticalMsg), QString::fromStdString(failure)));
        EXPECT_EQ(column(history(), "ID"), before);
    }
    // Flipped bytes: refused as above, or read whole when only values changed; never a row beyond the stored ones.
    const std::vector<Record> held { { 9, 4, 0 }, { 3, 2, 1 }, { 5, 1, 0 }, { 11, 1, 0 } };
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "flipped at " << at);
        history().cropAfter(0);
        history().addParticles(held);
        std::string bad = good;
        bad[at] = static_cast<char>(~bad[at]);
        writeFile(pathOf(*solver), bad);
        MessageCapture capture;
        try {
            history().loadFromFile();
            EXPECT_EQ(history().numRecords(), 3u);
        } catch (const IoFailure&) {
            EXPECT_EQ(column(history(), "ID"), before);
        }
    }
    // A solver opening a scene with a damaged lineage still opens, with the message.
    MessageCapture capture;
    SceneTestSolver* reopened = reopen(good.substr(0, good.size() / 2));
    EXPECT_TRUE(reopened->isInitialized());
    EXPECT_EQ(reopened->getParticleHistory()->numRecords(), 0u);
    EXPECT_TRUE(anyStartsWith(
        capture.texts(QtCriticalMsg), QStringLiteral("Reading the particle history failed for file location: ")));
}

TEST_F(HistoryFile, AFileThatCannotBeWrittenIsReported)
{
    history().addParticles({ { 9, 4, 0 } });
    // A folder in the file's place cannot be replaced.
    QDir().mkpath(pathOf(*solver));
    // IoFailure is the engine's std::ios_base::failure.
    Merix::Test::expectCriticalThrow<IoFailure>([this] { history().saveToFile(); },
        "Writing solver data to disk failed for file location: " + pathOf(*solver).toStdString()
            + " (a folder is in its place)");
    QDir(pathOf(*solver)).removeRecursively();
    // The solver's folder is made when the run ends before its first frame.
    QDir(QFileInfo(pathOf(*solver)).absolutePath()).removeRecursively();
    history().saveToFile();
    EXPECT_TRUE(QFile::exists(pathOf(*solver)));
}

} // namespace ParticleHistoryTest
