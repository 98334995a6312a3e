// The sampling cache of a solid: the whole sampling and the cell table of a dynamic sampling on disk, when the file
// is written, when it matches a reopened scene, restoring single cells, damaged files and writers cut short.

#include "common/cutting_channel.h"
#include "common/message_capture.h"
#include "solids/sampling_cache_test_support.h"

#include "core/geometry/indexed_tri_mesh.h"

#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {
namespace {

using Math::vec3f;
using Merix::Test::CacheScene;
using Merix::Test::CuttingChannel;
using Merix::Test::fileBytes;
using Merix::Test::MessageCapture;
using Merix::Test::objectSpacePositionsOf;
using Merix::Test::putValueAt;
using Merix::Test::quotedText;
using Merix::Test::valueAt;
using Merix::Test::writeFileBytes;

constexpr Constants::InitMode kFromData = Constants::InitMode::FromData;
constexpr std::size_t kTableStart = 20;
constexpr std::size_t kRecordBytes = 80;

/// Where the fields of cell record i lie in a dynamic cache.
std::size_t recordField(std::size_t i, std::size_t field)
{
    return kTableStart + kRecordBytes * i + field;
}
constexpr std::size_t kCellIndexField = 48;
constexpr std::size_t kRecordPositionField = 56;
constexpr std::size_t kDataOffsetField = 64;
constexpr std::size_t kDataSizeField = 72;

TEST(SamplingCacheFile, TheWholeSamplingIsWrittenOnceAndRestoredByTheReopenedScene)
{
    QTemporaryDir folder;
    std::uint64_t stamp = 0;
    std::vector<vec3f> positions;
    std::string path;
    {
        CacheScene first(folder.path(), false, 1.0);
        ASSERT_TRUE(first.solid.regenerateParticles(false));
        path = first.solid.getParticleSamplingFileName();
        EXPECT_EQ(QFileInfo(QString::fromStdString(path)).fileName(), QStringLiteral("Cube.mxsampling"));
        stamp = first.solid.samplingTimestamp();
        const QByteArray bytes = fileBytes(path);
        ASSERT_GT(bytes.size(), 12);
        EXPECT_EQ(valueAt<std::int32_t>(bytes, 0), 1);
        EXPECT_EQ(valueAt<std::uint64_t>(bytes, 4), stamp);
        positions = objectSpacePositionsOf(first.cell(0));
        ASSERT_GT(positions.size(), 100u);

        CuttingChannel again;
        first.solid.saveParticleSampling(false, again);
        EXPECT_EQ(again.written(), 0u) << "a file that holds the sampling is not written again";
        CuttingChannel forced;
        first.solid.saveParticleSampling(true, forced);
        EXPECT_EQ(forced.written(), static_cast<std::size_t>(bytes.size()));
        EXPECT_EQ(fileBytes(path), bytes);
        first.solid.onSaveSceneCallback();
        EXPECT_EQ(first.solid.sceneSamplingTimestamp(), stamp);
    }

    CacheScene reopened(folder.path(), false, 1.0, kFromData, stamp);
    EXPECT_FALSE(reopened.solid.regenerateParticles(true)) << "restored, not sampled";
    EXPECT_FALSE(reopened.solid.isParticleSamplingDirty());
    EXPECT_EQ(reopened.solid.samplingTimestamp(), stamp);
    EXPECT_EQ(objectSpacePositionsOf(reopened.cell(0)), positions);
    EXPECT_TRUE(reopened.cell(0).isGenerated());
    CuttingChannel unchanged;
    reopened.solid.saveParticleSampling(false, unchanged);
    EXPECT_EQ(unchanged.written(), 0u) << "the restored sampling keeps the file's timestamp";
}

TEST(SamplingCacheFile, ASamplingMadeOutsideARunStaysInMemoryAndTheNextRunWritesIt)
{
    for (const bool lazy : { false, true }) {
        SCOPED_TRACE(lazy ? "dynamic" : "whole");
        QTemporaryDir folder;
        CacheScene scene(folder.path(), lazy, 1.0);
        // A reader of the stored frames (an export, a frame load) samples the solid.
        scene.managed.scene.sceneState().m_isSimulating = false;
        ASSERT_TRUE(scene.solid.regenerateParticles(false));
        const std::string path = scene.solid.getParticleSamplingFileName();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
        scene.solid.ensureBaseSamplingIsSaved();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path))) << "nor when a reader saves extension data";
        // The run's first saved frame writes the sampling the solid holds.
        scene.managed.scene.sceneState().m_isSimulating = true;
        scene.solid.ensureBaseSamplingIsSaved();
        const QByteArray bytes = fileBytes(path);
        ASSERT_GT(bytes.size(), 12);
        EXPECT_EQ(valueAt<std::int32_t>(bytes, 0), lazy ? 2 : 1);
        EXPECT_EQ(valueAt<std::uint64_t>(bytes, 4), scene.solid.samplingTimestamp());
        // Written once: the next frame finds it current.
        CuttingChannel again;
        scene.solid.saveParticleSampling(false, again);
        EXPECT_EQ(again.written(), 0u);
    }
}

TEST(SamplingCacheFile, AFileThatDoesNotMatchTheSceneIsIgnoredAndTheSolidSampledAgain)
{
    // One saved file of each form, read by a reopened solid of each form.
    QTemporaryDir folder;
    std::map<bool, QByteArray> saved;
    std::map<bool, std::uint64_t> stamps;
    std::string path;
    for (const bool lazy : { false, true }) {
        CacheScene writer(folder.path(), lazy, 0.5);
        ASSERT_TRUE(writer.solid.regenerateParticles(false));
        path = writer.solid.getParticleSamplingFileName();
        saved[lazy] = fileBytes(path);
        stamps[lazy] = writer.solid.samplingTimestamp();
    }
    CacheScene whole(folder.path(), false, 0.5, kFromData, 0);
    CacheScene dynamic(folder.path(), true, 0.5, kFromData, 0);

    struct Case
    {
        const char* name;
        bool lazyWriter;
        bool lazyReader;
        /// Changes the saved file; true when that makes the file unreadable ("Could not load").
        std::function<bool(QByteArray&)> damage;
        std::uint64_t stampShift;
    };
    const auto keep = [](QByteArray&) { return false; };
    const std::vector<Case> cases {
        { "the file as saved", false, false, keep, 0 },
        { "version 3", false, false, [](QByteArray& b) { return putValueAt<std::int32_t>(b, 0, 3), true; }, 0 },
        { "empty file", false, false, [](QByteArray& b) { return b.clear(), true; }, 0 },
        { "version only", false, false, [](QByteArray& b) { return b.truncate(4), false; }, 0 },
        { "a newer sampling than the scene's", false, false, keep, 1 },
        { "the dynamic form for a solid that is not dynamic", true, false, keep, 0 },
        { "the whole form for a dynamic solid", false, true, keep, 0 },
        { "the dynamic form for a dynamic solid", true, true, keep, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = saved[c.lazyWriter];
        const bool unreadable = c.damage(bytes);
        writeFileBytes(path, bytes);
        SphRigid& reader = (c.lazyReader ? dynamic : whole).solid;
        reader.setSceneSamplingTimestamp(stamps[c.lazyWriter] + c.stampShift);
        MessageCapture capture;
        const bool matches = c.lazyWriter == c.lazyReader && c.stampShift == 0 && bytes == saved[c.lazyWriter];
        EXPECT_EQ(reader.loadParticleSampling(), matches);
        EXPECT_EQ(capture.contains(QtWarningMsg, QStringLiteral("Could not load  ") + quotedText(path)), unreadable);
    }

    // The pending load of a reopened solid fails on such a file, and the solid is sampled anew.
    QByteArray bytes = saved[false];
    putValueAt<std::int32_t>(bytes, 0, 3);
    writeFileBytes(path, bytes);
    whole.solid.setDirtyParticleSampling(true);
    whole.solid.setSceneSamplingTimestamp(stamps[false]);
    MessageCapture capture;
    EXPECT_TRUE(whole.solid.regenerateParticles(true));
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Could not load  ") + quotedText(path)));
    EXPECT_GT(whole.cell(0).getNumParticles(), 0u);
}

TEST(SamplingCacheFile, AnEmptySamplingLeavesAnEmptyFile)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 1.0);
    scene.solid.setTriMesh(IndexedTriMesh());
    MessageCapture capture;
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QStringLiteral("The rigid sampling won't be written to disk, because it is empty.")));
    const QFileInfo file(QString::fromStdString(scene.solid.getParticleSamplingFileName()));
    EXPECT_TRUE(file.exists());
    EXPECT_EQ(file.size(), 0);
}

TEST(SamplingCacheFile, ADynamicSamplingKeepsATableAndAppendsEachCellOnce)
{
    QTemporaryDir folder;
    std::uint64_t stamp = 0;
    std::string path;
    std::vector<vec3f> positions;
    std::size_t cells = 0;
    std::int64_t offset = 0;
    std::size_t chosen = 0;
    std::size_t unsaved = 0;
    {
        CacheScene first(folder.path(), true, 6.6);
        ASSERT_TRUE(first.solid.regenerateParticles(false));
        ASSERT_TRUE(first.solid.usesLazySampling());
        stamp = first.solid.samplingTimestamp();
        path = first.solid.getParticleSamplingFileName();
        cells = first.base().numSubsamplings();
        ASSERT_GE(cells, 2u);
        const QByteArray table = fileBytes(path);
        ASSERT_EQ(static_cast<std::size_t>(table.size()), kTableStart + kRecordBytes * cells);
        EXPECT_EQ(valueAt<std::int32_t>(table, 0), 2);
        EXPECT_EQ(valueAt<std::uint64_t>(table, 4), stamp);
        EXPECT_EQ(valueAt<std::uint64_t>(table, 12), cells);
        for (std::size_t i = 0; i < cells; ++i) {
            EXPECT_EQ(valueAt<std::uint64_t>(table, recordField(i, kCellIndexField)), i);
            EXPECT_EQ(valueAt<std::int64_t>(table, recordField(i, kRecordPositionField)),
                static_cast<std::int64_t>(recordField(i, 0)));
            EXPECT_EQ(valueAt<std::int64_t>(table, recordField(i, kDataOffsetField)), -1);
        }

        chosen = first.cellsFarthestFirst()[0];
        unsaved = first.cellsFarthestFirst()[1];
        RigidParticleSubsampling& cell = first.generateCell(chosen);
        ASSERT_GT(cell.getNumParticles(), 0u);
        EXPECT_EQ(cell.m_dataOffset, -1) << "sampled after the last save";
        positions = objectSpacePositionsOf(cell);
        first.solid.ensureBaseSamplingIsSaved();
        const QByteArray appended = fileBytes(path);
        EXPECT_EQ(cell.m_dataOffset, table.size());
        ASSERT_EQ(static_cast<std::size_t>(appended.size()), table.size() + cell.m_dataSize) << "exactly one block";
        for (std::size_t i = 0; i < cells; ++i)
            EXPECT_EQ(
                valueAt<std::int64_t>(appended, recordField(i, kDataOffsetField)), i == chosen ? table.size() : -1);
        EXPECT_EQ(valueAt<std::uint64_t>(appended, recordField(chosen, kDataSizeField)), cell.m_dataSize);
        offset = cell.m_dataOffset;
        first.solid.ensureBaseSamplingIsSaved();
        EXPECT_EQ(fileBytes(path), appended) << "nothing left to append";
    }

    CacheScene reopened(folder.path(), true, 6.6, kFromData, stamp);
    EXPECT_FALSE(reopened.solid.regenerateParticles(true)) << "the table is restored";
    ASSERT_EQ(reopened.base().numSubsamplings(), cells);
    RigidParticleSubsampling& cell = reopened.cell(chosen);
    EXPECT_FALSE(cell.isGenerated());
    EXPECT_EQ(cell.m_dataOffset, offset);
    EXPECT_FALSE(reopened.solid.loadBoundarySamplingForSubrigidFromDisk(&reopened.cell(unsaved))) << "never saved";
    ASSERT_TRUE(reopened.solid.loadBoundarySamplingForSubrigidFromDisk(&cell));
    EXPECT_TRUE(cell.isGenerated());
    EXPECT_EQ(objectSpacePositionsOf(cell), positions);

    // A file cut inside the block: the cell is sampled instead.
    QByteArray bytes = fileBytes(path);
    bytes.truncate(static_cast<qsizetype>(offset + (bytes.size() - offset) / 2));
    writeFileBytes(path, bytes);
    EXPECT_FALSE(reopened.solid.loadBoundarySamplingForSubrigidFromDisk(&cell));
    UniformRigidSampling::CachedSamplingResources resources;
    reopened.solid.generateBoundarySamplingForSubrigid(&cell, resources);
    EXPECT_EQ(objectSpacePositionsOf(cell), positions);
    EXPECT_EQ(cell.m_dataOffset, -1) << "sampled, so to be saved again";
}

TEST(SamplingCacheFile, AnAppendRefusesAFileOrACellItCannotPatchAndKeepsTheCellsUnsaved)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), true, 6.6);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    const std::string path = scene.solid.getParticleSamplingFileName();
    RigidParticleSubsampling& cell = scene.generateCell(scene.cellsFarthestFirst()[0]);
    const QByteArray table = fileBytes(path);
    const QString cannotOpen = QStringLiteral("Unable to open file ") + QString::fromStdString(path)
        + QStringLiteral(" for writing! (No such file or directory)");
    const QString failed
        = QStringLiteral("Writing rigid particle data to ") + QString::fromStdString(path) + QStringLiteral(" failed!");
    struct Case
    {
        const char* name;
        std::function<void(QByteArray&)> damage;
        std::int64_t recordPosition;
        bool missing;
        QString message;
    };
    const std::int64_t own = cell.m_recordPosition;
    const std::vector<Case> cases {
        { "no file", [](QByteArray&) {}, own, true, cannotOpen },
        { "the table of another sampling", [](QByteArray& b) { putValueAt<std::uint64_t>(b, 4, 99); }, own, false,
            failed },
        { "a whole sampling", [](QByteArray& b) { putValueAt<std::int32_t>(b, 0, 1); }, own, false, failed },
        { "a table cut short", [](QByteArray& b) { b.chop(81); }, own, false, failed },
        { "a cell without a record", [](QByteArray&) {}, -1, false, failed },
        { "a record between two", [](QByteArray&) {}, own + 1, false, failed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = table;
        c.damage(bytes);
        if (c.missing)
            QFile::remove(QString::fromStdString(path));
        else
            writeFileBytes(path, bytes);
        cell.m_recordPosition = c.recordPosition;
        MessageCapture capture;
        EXPECT_THROW(scene.solid.serializeUnsavedSubsamplingsToDisk(), std::runtime_error);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, c.message));
        EXPECT_EQ(cell.m_dataOffset, -1);
        if (!c.missing) {
            EXPECT_EQ(fileBytes(path), bytes) << "nothing written";
        }
        cell.m_recordPosition = own;
    }
}

// Damaged files, read at every length and with each byte changed in turn (every few bytes inside a block).

TEST(SamplingCacheFile, TheReadersRefuseDamagedFilesWithoutReadingOutsideThem)
{
    MessageCapture quiet;
    {
        QTemporaryDir folder;
        std::uint64_t stamp = 0;
        std::string path;
        std::size_t count = 0;
        {
            CacheScene first(folder.path(), false, 0.5);
            ASSERT_TRUE(first.solid.regenerateParticles(false));
            stamp = first.solid.samplingTimestamp();
            path = first.solid.getParticleSamplingFileName();
            count = first.cell(0).getNumParticles();
        }
        const QByteArray whole = fileBytes(path);
        CacheScene reader(folder.path(), false, 0.5, kFromData, stamp);
        // Every byte of the header and the stream's first records, then every few bytes.
        const auto every = [](qsizetype at, qsizetype stride) { return at < 64 ? 1 : stride; };
        for (qsizetype cut = 0; cut < whole.size(); cut += every(cut, 23)) {
            writeFileBytes(path, whole.left(cut));
            ASSERT_FALSE(reader.solid.loadParticleSampling()) << "cut at " << cut;
        }
        for (qsizetype i = 0; i < whole.size(); i += every(i, 9)) {
            QByteArray changed = whole;
            changed.data()[i] = static_cast<char>(changed.data()[i] ^ 0x5A);
            writeFileBytes(path, changed);
            const bool loaded = reader.solid.loadParticleSampling();
            if (i < 12) {
                ASSERT_FALSE(loaded) << "header byte " << i;
            } else if (loaded) {
                ASSERT_LE(reader.cell(0).getNumParticles(), count) << "byte " << i;
            }
        }
        writeFileBytes(path, whole);
        EXPECT_TRUE(reader.solid.loadParticleSampling());
        EXPECT_EQ(reader.cell(0).getNumParticles(), count);
    }

    QTemporaryDir folder;
    std::uint64_t stamp = 0;
    std::string path;
    std::size_t tableEnd = 0;
    std::size_t chosen = 0;
    {
        CacheScene first(folder.path(), true, 6.6);
        ASSERT_TRUE(first.solid.regenerateParticles(false));
        chosen = first.cellsFarthestFirst()[0];
        first.generateCell(chosen);
        first.solid.ensureBaseSamplingIsSaved();
        stamp = first.solid.samplingTimestamp();
        path = first.solid.getParticleSamplingFileName();
        tableEnd = kTableStart + kRecordBytes * first.base().numSubsamplings();
    }
    const QByteArray whole = fileBytes(path);
    CacheScene reader(folder.path(), true, 6.6, kFromData, stamp);
    const auto step = [tableEnd](qsizetype at) { return static_cast<std::size_t>(at) < tableEnd ? 1 : 61; };
    // A stride prime to the fields' widths of four and eight bytes meets every byte position within them.
    const auto flipStep = [tableEnd](qsizetype at) { return static_cast<std::size_t>(at) < tableEnd ? 5 : 61; };
    for (qsizetype cut = 0; cut < whole.size(); cut += step(cut)) {
        writeFileBytes(path, whole.left(cut));
        ASSERT_FALSE(reader.solid.loadParticleSampling()) << "cut at " << cut << ": the table points past the end";
    }
    writeFileBytes(path, whole);
    ASSERT_TRUE(reader.solid.loadParticleSampling());
    RigidParticleSubsampling& cell = reader.cell(chosen);
    for (qsizetype cut = static_cast<qsizetype>(tableEnd); cut < whole.size(); cut += 61) {
        writeFileBytes(path, whole.left(cut));
        ASSERT_FALSE(reader.solid.loadBoundarySamplingForSubrigidFromDisk(&cell)) << "cut at " << cut;
    }
    for (qsizetype i = 0; i < whole.size(); i += flipStep(i)) {
        QByteArray changed = whole;
        changed.data()[i] = static_cast<char>(changed.data()[i] ^ 0x5A);
        writeFileBytes(path, changed);
        // Whatever the table says, a cell reads only inside the file; a changed count may leave fewer cells.
        if (reader.solid.loadParticleSampling())
            for (std::size_t c = 0; c < reader.base().numSubsamplings(); ++c)
                reader.solid.loadBoundarySamplingForSubrigidFromDisk(&reader.cell(c));
    }
}

// A writer cut at any byte, as a full disk or a crash would leave the file.

TEST(SamplingCacheFile, AWriterCutAtAnyByteLeavesTheOldFileOrTheNewOne)
{
    MessageCapture quiet;
    {
        QTemporaryDir folder;
        CacheScene scene(folder.path(), false, 0.5);
        ASSERT_TRUE(scene.solid.regenerateParticles(false));
        const std::string path = scene.solid.getParticleSamplingFileName();
        const QByteArray old = fileBytes(path);
        scene.solid.setSamplingTimestamp(scene.solid.samplingTimestamp() + 1);
        for (std::size_t budget = 0; budget < static_cast<std::size_t>(old.size()); budget += budget < 32 ? 1 : 29) {
            CuttingChannel channel(budget);
            ASSERT_THROW(scene.solid.saveParticleSampling(false, channel), std::runtime_error) << budget;
            ASSERT_EQ(fileBytes(path), old) << budget;
        }
        CuttingChannel unlimited;
        scene.solid.saveParticleSampling(false, unlimited);
        EXPECT_EQ(valueAt<std::uint64_t>(fileBytes(path), 4), scene.solid.samplingTimestamp());
    }

    QTemporaryDir folder;
    CacheScene writer(folder.path(), true, 6.6);
    ASSERT_TRUE(writer.solid.regenerateParticles(false));
    const std::string path = writer.solid.getParticleSamplingFileName();
    const std::size_t chosen = writer.cellsFarthestFirst()[0];
    RigidParticleSubsampling& cell = writer.generateCell(chosen);
    const std::vector<vec3f> positions = objectSpacePositionsOf(cell);
    const QByteArray table = fileBytes(path);

    // Rewriting the table: the old file and the cells' places in it stay until the new one is complete.
    writer.solid.ensureBaseSamplingIsSaved();
    const QByteArray saved = fileBytes(path);
    const std::int64_t savedOffset = cell.m_dataOffset;
    for (std::size_t budget = 0; budget < static_cast<std::size_t>(table.size()); budget += 7) {
        CuttingChannel channel(budget);
        ASSERT_THROW(writer.solid.saveParticleSampling(true, channel), std::runtime_error) << budget;
        ASSERT_EQ(fileBytes(path), saved) << budget;
        ASSERT_EQ(cell.m_dataOffset, savedOffset) << budget;
    }

    // Appending: the block goes first, the record that points at it last.
    CacheScene reader(folder.path(), true, 6.6, kFromData, writer.solid.samplingTimestamp());
    std::size_t total = 0;
    std::vector<std::size_t> budgets;
    {
        writeFileBytes(path, table);
        cell.m_dataOffset = -1;
        CuttingChannel counting;
        writer.solid.serializeUnsavedSubsamplingsToDisk(counting);
        total = counting.written();
        ASSERT_EQ(total, cell.m_dataSize + kRecordBytes);
        for (std::size_t budget = 0; budget + kRecordBytes < total; budget += 53)
            budgets.push_back(budget);
        for (std::size_t budget = total - kRecordBytes; budget <= total; ++budget)
            budgets.push_back(budget);
    }
    for (const std::size_t budget : budgets) {
        writeFileBytes(path, table);
        cell.m_dataOffset = -1;
        cell.m_dataSize = 0;
        CuttingChannel channel(budget);
        if (budget < total) {
            ASSERT_THROW(writer.solid.serializeUnsavedSubsamplingsToDisk(channel), std::runtime_error) << budget;
            ASSERT_EQ(cell.m_dataOffset, -1) << "not saved: appended again next time";
        } else {
            writer.solid.serializeUnsavedSubsamplingsToDisk(channel);
        }
        ASSERT_TRUE(reader.solid.loadParticleSampling()) << budget;
        RigidParticleSubsampling& restored = reader.cell(chosen);
        const bool loaded = reader.solid.loadBoundarySamplingForSubrigidFromDisk(&restored);
        if (budget == total) {
            ASSERT_TRUE(loaded);
        }
        if (loaded) {
            ASSERT_EQ(objectSpacePositionsOf(restored), positions) << budget;
        }
    }
}

} // namespace
} // namespace Merix::Core
