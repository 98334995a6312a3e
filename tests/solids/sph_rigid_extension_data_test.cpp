// The per-cell extension data files of a solid: columns of a flag mask written per cell and read back by cell
// index and particle "ID", the cells that get no data, rejected and damaged files, writers cut short, and the
// static thermal boundary file.

#include "common/cutting_channel.h"
#include "common/message_capture.h"
#include "solids/sampling_cache_test_support.h"

#include "core/storage/storage_item.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ios>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Merix::Test::CacheScene;
using Merix::Test::CuttingChannel;
using Merix::Test::fileBytes;
using Merix::Test::MessageCapture;
using Merix::Test::putValueAt;
using Merix::Test::quotedText;
using Merix::Test::valueAt;
using Merix::Test::writeFileBytes;

constexpr unsigned int kFrameMask = RigidParticleSubsampling::kFlagFrameExtension;
constexpr std::size_t kEntriesStart = 20;

/// The film column of a cell (flag 16), switched on.
float* films(RigidParticleSubsampling& cell)
{
    BufferSet& set = cell.particleSet();
    set.setBufferEnabled(set.findBuffer("FilmMasses"), true);
    return set.getTypedBuffer<float>("FilmMasses")->typedData();
}

const unsigned int* ids(RigidParticleSubsampling& cell)
{
    return cell.particleSet().getTypedBuffer<unsigned int>("ID")->typedData();
}

/// Film i := ID + 1 + `base`, so that every value tells its particle and its cell.
void fillFilms(RigidParticleSubsampling& cell, float base)
{
    float* film = films(cell);
    for (std::size_t i = 0; i < cell.getNumParticles(); ++i)
        film[i] = static_cast<float>(ids(cell)[i]) + 1.0f + base;
}

/// How many films differ from ID + 1 + `base` (loaded) and how many from 0 (reset).
std::pair<std::size_t, std::size_t> filmMismatches(RigidParticleSubsampling& cell, float base)
{
    const float* film = films(cell);
    std::size_t notLoaded = 0;
    std::size_t notReset = 0;
    for (std::size_t i = 0; i < cell.getNumParticles(); ++i) {
        notLoaded += film[i] != static_cast<float>(ids(cell)[i]) + 1.0f + base ? 1 : 0;
        notReset += film[i] != 0.0f ? 1 : 0;
    }
    return { notLoaded, notReset };
}

/// The reports of a load, per cell; callbacks may come from several threads.
struct Reports
{
    std::function<void(RigidParticleSubsampling&, bool)> callback()
    {
        return [this](RigidParticleSubsampling& cell, bool loaded) {
            const std::lock_guard<std::mutex> lock(mutex);
            calls[&cell].push_back(loaded);
        };
    }
    std::vector<bool> of(RigidParticleSubsampling& cell) const
    {
        const auto it = calls.find(&cell);
        return it == calls.end() ? std::vector<bool>() : it->second;
    }

    std::mutex mutex;
    std::map<const RigidParticleSubsampling*, std::vector<bool>> calls;
};

TEST(ExtensionDataFile, TheColumnsOfTheMaskGoOutPerCellAndComeBackByParticleId)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    RigidParticleSubsampling& cell = scene.cell(0);
    const std::size_t n = cell.getNumParticles();
    ASSERT_GT(n, 100u);
    fillFilms(cell, 0.0f);
    const std::string path = (folder.path() + QStringLiteral("/Cube_000003.mxrigext")).toStdString();
    scene.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, true);
    const QByteArray bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), 36);
    EXPECT_EQ(valueAt<std::int32_t>(bytes, 0), 5252);
    EXPECT_EQ(valueAt<std::uint64_t>(bytes, 4), scene.solid.samplingTimestamp());
    EXPECT_EQ(valueAt<std::uint64_t>(bytes, 12), 1u);
    EXPECT_EQ(valueAt<std::uint64_t>(bytes, 20), 0u) << "the cell index";
    EXPECT_EQ(valueAt<std::uint64_t>(bytes, 28), static_cast<std::uint64_t>(bytes.size()) - 36u);

    // The particles come back in another order and with other films: the file's films follow the identifiers.
    std::vector<unsigned int> reversed(n);
    for (std::size_t i = 0; i < n; ++i)
        reversed[i] = static_cast<unsigned int>(n - 1 - i);
    cell.particleSet().reorderItems(reversed, 0, 0, false);
    for (std::size_t i = 0; i < n; ++i)
        films(cell)[i] = -5.0f;
    Reports reports;
    EXPECT_TRUE(scene.solid.loadSubsamplingExtensionFromDisk(path, kFrameMask, reports.callback()));
    EXPECT_EQ(reports.of(cell), std::vector<bool> { true });
    EXPECT_EQ(filmMismatches(cell, 0.0f).first, 0u);
}

TEST(ExtensionDataFile, ASolidsSingleCellFilledByHandWritesTheFrameFilm)
{
    // A solid without dynamic sampling keeps one cell, generated and relevant from the start; particles put into it
    // by hand (as a loader or a script does) go out with the frame's film file like sampled ones.
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    ASSERT_EQ(scene.base().numSubsamplings(), 1u);
    RigidParticleSubsampling& cell = scene.cell(0);
    EXPECT_TRUE(cell.isGenerated());
    EXPECT_TRUE(cell.isRelevant());
    cell.particleSet().resize(6);
    unsigned int* cellIds = cell.particleSet().getTypedBuffer<unsigned int>("ID")->typedData();
    for (unsigned int i = 0; i < 6; ++i)
        cellIds[i] = i;
    fillFilms(cell, 0.0f);
    scene.solid.setFilmMax(1.0);
    scene.solid.setDirtyParticleSampling(false);
    const QString path = scene.solid.frameExtensionItem()->absolutePath({ scene.solid.getCurrentObjectFrame() });
    QDir().mkpath(QFileInfo(path).absolutePath());
    scene.solid.saveFrameData(scene.managed.scene.sceneState());
    ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    for (std::size_t i = 0; i < 6; ++i)
        films(cell)[i] = -5.0f;
    Reports reports;
    EXPECT_TRUE(scene.solid.loadSubsamplingExtensionFromDisk(path.toStdString(), kFrameMask, reports.callback()));
    EXPECT_EQ(reports.of(cell), std::vector<bool> { true });
    EXPECT_EQ(filmMismatches(cell, 0.0f).first, 0u);
}

TEST(ExtensionDataFile, WithoutASelectedColumnNoFileIsWrittenAndTheOldOneStays)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    const std::string path = (folder.path() + QStringLiteral("/kept.mxrigext")).toStdString();
    writeFileBytes(path, QByteArray("old"));
    scene.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, true);
    EXPECT_EQ(fileBytes(path), QByteArray("old")) << "the film column is switched off";
    scene.solid.serializeSubsamplingExtensionToDisk(path, 0x4000, false);
    EXPECT_EQ(fileBytes(path), QByteArray("old")) << "no column carries the flag";

    fillFilms(scene.cell(0), 0.0f);
    const std::string nowhere = (folder.path() + QStringLiteral("/missing/Cube_000003.mxrigext")).toStdString();
    MessageCapture capture;
    EXPECT_THROW(scene.solid.serializeSubsamplingExtensionToDisk(nowhere, kFrameMask, true), std::runtime_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Unable to open file ") + QString::fromStdString(nowhere) + QStringLiteral(" for writing!")));
}

/// A dynamic solid with two small cells sampled and their films filled (the second, of the higher index, with values
/// 1000 higher), written to one file with both entries.
struct TwoCellFile
{
    TwoCellFile()
        : scene(folder.path(), true, 6.6)
    {
        EXPECT_TRUE(scene.solid.regenerateParticles(false));
        const std::vector<std::size_t> order = scene.cellsFarthestFirst();
        first = &scene.generateCell(std::min(order[0], order[1]));
        second = &scene.generateCell(std::max(order[0], order[1]));
        spare = order[2];
        fillFilms(*first, 0.0f);
        fillFilms(*second, 1000.0f);
        path = (folder.path() + QStringLiteral("/Cube_000001.mxrigext")).toStdString();
        scene.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, false);
        bytes = fileBytes(path);
        firstLength = valueAt<std::uint64_t>(bytes, kEntriesStart + 8);
        secondEntry = kEntriesStart + 16 + firstLength;
    }
    void clearFilms()
    {
        for (RigidParticleSubsampling* cell : { first, second })
            for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
                films(*cell)[i] = -5.0f;
    }

    QTemporaryDir folder;
    CacheScene scene;
    RigidParticleSubsampling* first = nullptr;
    RigidParticleSubsampling* second = nullptr;
    /// A third small cell, not sampled.
    std::size_t spare = 0;
    std::string path;
    QByteArray bytes;
    std::uint64_t firstLength = 0;
    std::size_t secondEntry = 0;
};

TEST(ExtensionDataFile, ARejectedFileLoadsNoCellAndResetsEveryGeneratedOne)
{
    TwoCellFile file;
    ASSERT_EQ(valueAt<std::uint64_t>(file.bytes, 12), 2u);
    ASSERT_EQ(valueAt<std::uint64_t>(file.bytes, kEntriesStart), file.first->cellIndex());
    ASSERT_EQ(valueAt<std::uint64_t>(file.bytes, file.secondEntry), file.second->cellIndex());
    const std::size_t cells = file.scene.base().numSubsamplings();
    const QString name = quotedText("Cube");
    struct Case
    {
        const char* name;
        std::function<void(QByteArray&)> damage;
        QString warning;
    };
    const std::vector<Case> cases {
        { "missing file", [](QByteArray& b) { b.clear(); }, {} },
        { "version 5253", [](QByteArray& b) { putValueAt<std::int32_t>(b, 0, 5253); },
            QStringLiteral("The file format of  ") + quotedText(file.path) + QStringLiteral("  is not supported!") },
        { "index out of range after a good entry",
            [&](QByteArray& b) { putValueAt<std::uint64_t>(b, file.secondEntry, cells); },
            QStringLiteral("Sampling index  %1  for rigid  %2  is out of range, can't load transient particle data!")
                .arg(cells)
                .arg(name) },
        { "one cell named twice",
            [&](QByteArray& b) {
                putValueAt<std::uint64_t>(b, file.secondEntry, std::uint64_t(file.first->cellIndex()));
            },
            {} },
        { "more entries than bytes", [](QByteArray& b) { putValueAt<std::uint64_t>(b, 12, 1ull << 60); }, {} },
        { "a length beyond the end", [&](QByteArray& b) { putValueAt<std::uint64_t>(b, file.secondEntry + 8, ~0ull); },
            {} },
        { "an entry cut short", [](QByteArray& b) { b.chop(1); }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = file.bytes;
        c.damage(bytes);
        if (bytes.isEmpty())
            QFile::remove(QString::fromStdString(file.path));
        else
            writeFileBytes(file.path, bytes);
        file.clearFilms();
        Reports reports;
        MessageCapture capture;
        EXPECT_FALSE(file.scene.solid.loadSubsamplingExtensionFromDisk(file.path, kFrameMask, reports.callback()));
        EXPECT_EQ(reports.of(*file.first), std::vector<bool> { false });
        EXPECT_EQ(reports.of(*file.second), std::vector<bool> { false });
        EXPECT_EQ(reports.calls.size(), 2u) << "only generated cells are reported";
        EXPECT_EQ(filmMismatches(*file.first, 0.0f).second, 0u) << "reset, not loaded";
        EXPECT_EQ(filmMismatches(*file.second, 1000.0f).second, 0u);
        if (!c.warning.isEmpty()) {
            EXPECT_TRUE(capture.contains(QtWarningMsg, c.warning)) << c.warning.toStdString();
        }
    }
}

TEST(ExtensionDataFile, CellsWithoutDataAndEntriesTheReaderRefusesAreResetAfterTheOthersLoaded)
{
    TwoCellFile file;
    RigidParticleSubsampling& third = file.scene.generateCell(file.spare);
    fillFilms(third, 2000.0f);
    // The second entry's stream ends inside its last column: the reader fails after it has read others.
    QByteArray bytes = file.bytes;
    const std::uint64_t length = valueAt<std::uint64_t>(bytes, file.secondEntry + 8);
    putValueAt<std::uint64_t>(bytes, file.secondEntry + 8, length - 3);
    bytes.chop(3);
    writeFileBytes(file.path, bytes);
    file.clearFilms();
    Reports reports;
    MessageCapture capture;
    EXPECT_FALSE(file.scene.solid.loadSubsamplingExtensionFromDisk(file.path, kFrameMask, reports.callback()));
    EXPECT_EQ(reports.of(*file.first), std::vector<bool> { true });
    EXPECT_EQ(filmMismatches(*file.first, 0.0f).first, 0u);
    EXPECT_EQ(reports.of(*file.second), std::vector<bool> { false }) << "refused, reported once";
    EXPECT_EQ(filmMismatches(*file.second, 1000.0f).second, 0u) << "nothing half-loaded stays";
    EXPECT_EQ(reports.of(third), std::vector<bool> { false }) << "not in the file";
    EXPECT_EQ(filmMismatches(third, 2000.0f).second, 0u);
    bool warned = false;
    for (const QString& text : capture.texts(QtWarningMsg))
        warned = warned || text.startsWith(QStringLiteral("Error while loading frame data for  \"Cube\" :  "));
    EXPECT_TRUE(warned);
}

TEST(ExtensionDataFile, AnotherTimestampLoadsWithAWarningUnlessNoParticleIsGenerated)
{
    TwoCellFile file;
    QByteArray bytes = file.bytes;
    // An earlier stamp: a sampling stamps the time it was made, in milliseconds, so a later one (the regeneration
    // below) never takes it; a later stamp was taken whenever the regeneration fell that many milliseconds after
    // the first sampling, and the data then loaded.
    putValueAt<std::uint64_t>(bytes, 4, file.scene.solid.samplingTimestamp() - 7);
    writeFileBytes(file.path, bytes);
    file.clearFilms();
    {
        Reports reports;
        MessageCapture capture;
        EXPECT_TRUE(file.scene.solid.loadSubsamplingExtensionFromDisk(file.path, kFrameMask, reports.callback()));
        EXPECT_EQ(filmMismatches(*file.second, 1000.0f).first, 0u);
        EXPECT_TRUE(capture.contains(QtWarningMsg,
            QStringLiteral("Transient particle data in  ") + quotedText(file.path)
                + QStringLiteral("  may not match the base sampling. Make sure to save the scene after simulating / "
                                 "post-processing to remove this warning in the future.")));
    }
    // A new sampling whose cells are not generated yet has nothing to match the data to. Its timestamp is the
    // millisecond it was made in, which may be the file's own (+7 is a few milliseconds on): the file takes another.
    file.scene.solid.setDirtyParticleSampling(true);
    ASSERT_TRUE(file.scene.solid.regenerateParticles(false));
    putValueAt<std::uint64_t>(bytes, 4, file.scene.solid.samplingTimestamp() + 1);
    writeFileBytes(file.path, bytes);
    Reports reports;
    MessageCapture capture;
    EXPECT_FALSE(file.scene.solid.loadSubsamplingExtensionFromDisk(file.path, kFrameMask, reports.callback()));
    EXPECT_TRUE(reports.calls.empty());
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Transient particle data in  ") + quotedText(file.path)
            + QStringLiteral("  cannot be loaded because no surface particles have been generated yet for  ")
            + quotedText("Cube") + QStringLiteral(" .")));
}

TEST(ExtensionDataFile, AnEntryForACellNotGeneratedYetRestoresItFromTheSamplingCacheFirst)
{
    QTemporaryDir folder;
    std::uint64_t stamp = 0;
    std::string path;
    std::size_t count = 0;
    std::size_t chosen = 0;
    {
        CacheScene first(folder.path(), true, 6.6);
        ASSERT_TRUE(first.solid.regenerateParticles(false));
        chosen = first.cellsFarthestFirst()[0];
        RigidParticleSubsampling& cell = first.generateCell(chosen);
        count = cell.getNumParticles();
        fillFilms(cell, 0.0f);
        path = (folder.path() + QStringLiteral("/Cube_000000.mxrigext")).toStdString();
        first.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, true);
        EXPECT_NE(cell.m_dataOffset, -1) << "the writer saved the cell in the sampling cache";
        stamp = first.solid.samplingTimestamp();
    }
    CacheScene reopened(folder.path(), true, 6.6, Constants::InitMode::FromData, stamp);
    // The pending load of the cache happens first, then the entry restores its cell.
    Reports reports;
    ASSERT_TRUE(reopened.solid.loadSubsamplingExtensionFromDisk(path, kFrameMask, reports.callback()));
    RigidParticleSubsampling& cell = reopened.cell(chosen);
    EXPECT_TRUE(cell.isGenerated());
    EXPECT_EQ(cell.getNumParticles(), count);
    EXPECT_EQ(reports.of(cell), std::vector<bool> { true });
}

// Damaged files at every length and with each byte changed, and a writer cut at any byte.

TEST(ExtensionDataFile, DamagedFilesLoadWholeOrNotAtAllAndACutWriterKeepsTheOldFile)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 0.5);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    RigidParticleSubsampling& cell = scene.cell(0);
    fillFilms(cell, 0.0f);
    const std::string path = (folder.path() + QStringLiteral("/Cube_000002.mxrigext")).toStdString();
    scene.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, true);
    const QByteArray whole = fileBytes(path);
    MessageCapture quiet;
    // Every byte of the header and the entry's head, then every few bytes.
    const auto every = [](qsizetype at, qsizetype stride) { return at < 64 ? 1 : stride; };
    for (qsizetype cut = 0; cut < whole.size(); cut += every(cut, 3)) {
        writeFileBytes(path, whole.left(cut));
        fillFilms(cell, 0.0f);
        Reports reports;
        ASSERT_FALSE(scene.solid.loadSubsamplingExtensionFromDisk(path, kFrameMask, reports.callback())) << cut;
        ASSERT_EQ(reports.of(cell), std::vector<bool> { false }) << cut;
        ASSERT_EQ(filmMismatches(cell, 0.0f).second, 0u) << cut;
    }
    for (qsizetype i = 0; i < whole.size(); i += every(i, 3)) {
        QByteArray changed = whole;
        changed.data()[i] = static_cast<char>(changed.data()[i] ^ 0x5A);
        writeFileBytes(path, changed);
        Reports reports;
        const bool loaded = scene.solid.loadSubsamplingExtensionFromDisk(path, kFrameMask, reports.callback());
        ASSERT_EQ(reports.of(cell), std::vector<bool> { loaded }) << "byte " << i;
        if (!loaded) {
            ASSERT_EQ(filmMismatches(cell, 0.0f).second, 0u) << "byte " << i;
        }
    }

    writeFileBytes(path, whole);
    fillFilms(cell, 50.0f);
    CuttingChannel counting;
    scene.solid.serializeSubsamplingExtensionToDisk(path + ".new", kFrameMask, true, counting);
    for (std::size_t budget = 0; budget < counting.written(); budget += budget < 32 ? 1 : 5) {
        CuttingChannel channel(budget);
        ASSERT_THROW(
            scene.solid.serializeSubsamplingExtensionToDisk(path, kFrameMask, true, channel), std::ios_base::failure)
            << budget;
        ASSERT_EQ(fileBytes(path), whole) << budget;
    }
}

TEST(ExtensionDataFile, TheStaticThermalValuesComeFromTheStaticFileOrTheCurrentFrame)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 0.5);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    RigidParticleSubsampling& cell = scene.cell(0);
    BufferSet& set = cell.particleSet();
    // The solid's own thermal column (flag 128), switched on as a constant-temperature boundary would.
    auto* temperature = set.getTypedBuffer<float>("temperature");
    ASSERT_EQ(temperature->flags() & 128u, 128u);
    set.setBufferEnabled(temperature, true);
    const std::size_t n = cell.getNumParticles();
    const auto fill = [&] {
        for (std::size_t i = 0; i < n; ++i)
            temperature->typedData()[i] = 30.0f + static_cast<float>(ids(cell)[i]);
    };
    const auto mismatches = [&] {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < n; ++i)
            wrong += temperature->typedData()[i] != 30.0f + static_cast<float>(ids(cell)[i]) ? 1 : 0;
        return wrong;
    };
    fill();
    const std::string staticPath = scene.solid.getStaticBuffersFileName();
    EXPECT_EQ(QFileInfo(QString::fromStdString(staticPath)).fileName(), QStringLiteral("Cube.mxrigext"));
    scene.solid.serializeSubsamplingExtensionToDisk(staticPath, 128, true);
    temperature->resetData();
    EXPECT_TRUE(scene.solid.loadStaticThermalBoundary());
    EXPECT_EQ(mismatches(), 0u);

    // Without the static file the values of the current frame's file take its place.
    QFile::remove(QString::fromStdString(staticPath));
    const std::string framePath = scene.solid.frameExtensionItem()->absolutePath({ 0 }).toStdString();
    EXPECT_EQ(QFileInfo(QString::fromStdString(framePath)).fileName(), QStringLiteral("Cube_000000.mxrigext"));
    temperature->setFlags(temperature->flags() | kFrameMask);
    scene.solid.serializeSubsamplingExtensionToDisk(framePath, kFrameMask, true);
    temperature->setFlags(temperature->flags() & ~kFrameMask);
    temperature->resetData();
    EXPECT_TRUE(scene.solid.loadStaticThermalBoundary());
    EXPECT_EQ(mismatches(), 0u);
    EXPECT_EQ(temperature->flags() & kFrameMask, 0u) << "the frame flag is lent only for the load";
    QFile::remove(QString::fromStdString(framePath));
    MessageCapture quiet;
    EXPECT_FALSE(scene.solid.loadStaticThermalBoundary());
}

} // namespace
} // namespace Merix::Core
