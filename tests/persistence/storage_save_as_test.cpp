#include "storage_test_support.h"

#include "core/buffers/buffer_set.h"
#include "core/persistence/compress_buffer.h"
#include "core/persistence/save_as_request_data.h"
#include "core/solvers/particle_solver.h"
#include "core/storage/reference_files.h"

#include "common/file_size_limit.h"
#include "common/message_capture.h"
#include "solvers/test_particle_solver.h"

#include <cmath>
#include <fstream>
#include <sstream>

using namespace Merix::Core;
using namespace Merix::Core::Storage;
using Merix::Test::anyContains;
using Merix::Test::MessageCapture;
using Merix::Test::StorageScene;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray word(std::uint32_t value)
{
    QByteArray bytes;
    for (int byte = 0; byte < 4; ++byte)
        bytes.append(static_cast<char>((value >> (8 * byte)) & 0xFFu));
    return bytes;
}

QByteArray reference(int32_t frame)
{
    return word(kParticleReferenceTag) + word(static_cast<std::uint32_t>(frame));
}

/// A particle frame file: the tag and a buffer stream of one persistent float column.
QByteArray frameFile(const std::vector<float>& values, std::uint32_t tag = 0xF001F004u)
{
    BufferSet set;
    auto* column = set.addUniqueBuffer<float>("temperature", false);
    column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    set.resize(values.size());
    std::copy(values.begin(), values.end(), static_cast<float*>(column->data()));
    std::stringstream stream;
    set.writeToStream(stream, 0, BufferSet::kFlagPersistent);
    return word(tag) + QByteArray::fromStdString(stream.str());
}

std::vector<float> loadFrame(const QString& path)
{
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    char tag[4];
    in.read(tag, 4);
    BufferSet set;
    set.loadFromStream(in, BufferSet::ADD, BufferSet::kFlagPersistent, 0, false);
    const auto* column = set.getTypedBuffer<float>("temperature");
    const auto* data = static_cast<const float*>(column->data());
    return { data, data + set.numItems() };
}

class StorageSaveAs : public StorageScene
{
public:
    StorageSaveAs()
        : water(add(QStringLiteral("Water"), liquids()))
        , state(
              water.registerStorage(modelFrameBased(&water, Category::SimulationData).objectDir().frameFile("mxstate")))
    { }

    QString target() const { return temp.path() + QStringLiteral("/t"); }
    /// The frame numbers of the item's files below `directory`, each with its content.
    std::map<int32_t, QByteArray> frames(const QString& directory) const
    {
        std::map<int32_t, QByteArray> found;
        for (int32_t frame = -5; frame <= 20; ++frame) {
            ModelFramePathValues values;
            values.frame = frame;
            const QString path = QDir(directory).absoluteFilePath(state->relativePath(values));
            if (QFileInfo::exists(path))
                found[frame] = readAll(path);
        }
        return found;
    }
    void writeFrame(int32_t frame, const QByteArray& bytes)
    {
        ModelFramePathValues values;
        values.frame = frame;
        writeAll(state->absolutePath(values), bytes);
    }
    SaveAsRequestData request(SaveAsMode mode, int subsample)
    {
        SaveAsRequestData data(cache(), false, QStringLiteral("t"), temp.path());
        data.m_mode = mode;
        data.m_newDirectory = mode == SaveAsMode::Copy ? target() : cache();
        data.setSubsample(subsample);
        return data;
    }

    Node& water;
    StorageItem<ModelFramePathValues>* state;
};

} // namespace

// --- The request -----------------------------------------------------------------------------------------------

TEST(SaveAsRequest, NewDataDirectoryAndMode)
{
    const SaveAsRequestData copy(QStringLiteral("/o/x"), false, QStringLiteral("shot.final"), QStringLiteral("/p"));
    EXPECT_EQ(copy.m_newDirectory, QStringLiteral("/p/shot.final"));
    EXPECT_EQ(copy.m_mode, SaveAsMode::Copy);
    EXPECT_EQ(copy.m_subsample, 1);
    EXPECT_FLOAT_EQ(copy.m_compressionError, 0.02f);
    const SaveAsRequestData sub(QStringLiteral("/o/x"), false, QStringLiteral("sub/shot"), QStringLiteral("/p"));
    EXPECT_EQ(sub.m_newDirectory, QStringLiteral("/p/shot"));

    QTemporaryDir temp;
    const QString old = temp.path() + QStringLiteral("/untitled");
    ASSERT_TRUE(QDir().mkpath(old));
    EXPECT_EQ(SaveAsRequestData(old, true, QStringLiteral("flow"), temp.path()).m_mode, SaveAsMode::Move);
    EXPECT_EQ(SaveAsRequestData(old, false, QStringLiteral("flow"), temp.path()).m_mode, SaveAsMode::Copy);
    // The same folder spelled differently is the same folder: Copy would remove the live data first.
    const QString flow = temp.path() + QStringLiteral("/flow");
    for (const bool untitled : { false, true }) {
        EXPECT_EQ(SaveAsRequestData(flow, untitled, QStringLiteral("flow"), temp.path()).m_mode, SaveAsMode::InPlace);
        EXPECT_EQ(SaveAsRequestData(flow, untitled, QStringLiteral("flow"), temp.path() + QStringLiteral("/")).m_mode,
            SaveAsMode::InPlace);
        EXPECT_EQ(SaveAsRequestData(flow + QStringLiteral("/"), untitled, QStringLiteral("flow"), temp.path()).m_mode,
            SaveAsMode::InPlace);
    }
    EXPECT_TRUE(isRenamingSafe(QFileInfo(old), QFileInfo(flow)));
    EXPECT_FALSE(isRenamingSafe(QFileInfo(QStringLiteral("/no/such/dir/x")), QFileInfo(flow)));
}

TEST(SaveAsRequest, ProposedNamesAvoidReservedOnes)
{
    SaveAsRequestData request(QStringLiteral("/o/x"), false, QStringLiteral("y"), QStringLiteral("/p"));
    request.reserveRelativePath(QStringLiteral("Geometries/mesh.obj"));
    EXPECT_EQ(request.proposeName("/x/mesh.obj", "Geometries", ""), QStringLiteral("Geometries/mesh_2.obj"));
    EXPECT_EQ(request.proposeName("/x/mesh.obj", "Geometries", ""), QStringLiteral("Geometries/mesh_3.obj"));
    // An item may keep its own name.
    EXPECT_EQ(
        request.proposeName("/x/mesh.obj", "Geometries", "Geometries/mesh.obj"), QStringLiteral("Geometries/mesh.obj"));
    request.reserveRelativePath(QStringLiteral("mesh.lod.obj"));
    EXPECT_EQ(request.proposeName("/y/mesh.lod.obj", "", ""), QStringLiteral("mesh_2.lod.obj"));
    request.reserveRelativePath(QStringLiteral("data"));
    EXPECT_EQ(request.proposeName("/y/data", "", ""), QStringLiteral("data_2."));
    EXPECT_EQ(request.alreadyCopied("/x/mesh.obj"), QString());
    request.markAsCopied("/x/mesh.obj", "Geometries/mesh_2.obj");
    EXPECT_EQ(request.alreadyCopied("/x/mesh.obj"), QStringLiteral("Geometries/mesh_2.obj"));
}

// --- Frame items -----------------------------------------------------------------------------------------------

TEST_F(StorageSaveAs, ThinningKeepsEveryThirdFrameInEveryMode)
{
    for (const SaveAsMode mode : { SaveAsMode::Copy, SaveAsMode::Move, SaveAsMode::InPlace }) {
        QDir(cache()).removeRecursively();
        QDir(target()).removeRecursively();
        for (int32_t frame = 0; frame <= 10; ++frame)
            writeFrame(frame, QByteArray::number(frame));
        SaveAsRequestData data = request(mode, 3);
        state->saveAsRequest(data);
        const std::map<int32_t, QByteArray> expected { { 0, "0" }, { 1, "3" }, { 2, "6" }, { 3, "9" } };
        EXPECT_EQ(frames(data.m_newDirectory), expected) << int(mode);
        if (mode == SaveAsMode::Copy) {
            EXPECT_EQ(frames(cache()).size(), 11u) << "the old directory stays as it was";
        }
    }
}

TEST_F(StorageSaveAs, NegativeFramesAreDroppedAndViewFramesKeepTheirNumbers)
{
    writeFrame(-3, "-3");
    writeFrame(0, "0");
    auto* view = water.registerStorage(viewFrameBased(&water, Category::Results).objectNameDir().frameFile("png"));
    for (int32_t frame = 0; frame <= 4; ++frame) {
        ViewFramePathValues values;
        values.frame = frame;
        writeAll(view->absolutePath(values), "v");
    }
    SaveAsRequestData data = request(SaveAsMode::InPlace, 3);
    state->saveAsRequest(data);
    view->saveAsRequest(data);
    EXPECT_EQ(frames(cache()), (std::map<int32_t, QByteArray> { { 0, "0" } }));
    EXPECT_EQ(Merix::Test::relativeFiles(*view).size(), 5u);
}

TEST_F(StorageSaveAs, ReferencesFollowTheirDataFile)
{
    // Frame 3 holds the data, 4 to 8 refer to it.
    writeFrame(3, "data");
    for (int32_t frame = 4; frame <= 8; ++frame)
        writeFrame(frame, reference(3));
    state->setHasReferenceData(true);
    for (const SaveAsMode mode : { SaveAsMode::Copy, SaveAsMode::InPlace }) {
        if (mode == SaveAsMode::InPlace)
            QDir(target()).removeRecursively();
        SaveAsRequestData data = request(mode, 2);
        state->saveAsRequest(data);
        const std::map<int32_t, QByteArray> expected { { 2, "data" }, { 3, reference(2) }, { 4, reference(2) } };
        EXPECT_EQ(frames(data.m_newDirectory), expected) << int(mode);
    }
}

TEST_F(StorageSaveAs, RenumberedFramesNeverTakeThePlaceOfAFrameStillToBeRead)
{
    // Frame 1 holds the data that 3 to 6 refer to, so it takes the new number of frame 4 (2): the name of frame 2,
    // which is still to be read and becomes 1 itself. No order of renaming one frame after another does that swap.
    Merix::Test::TestParticleSolver solver;
    solver.setSpacing(1.0);
    state->setHasReferenceData(true);
    const std::map<int32_t, std::vector<float>> expected { { 0, { 0.0f } }, { 1, { 2.0f, 2.0f, 2.0f } },
        { 2, { 1.0f, 1.0f } } };
    const std::map<SaveAsMode, std::string> names { { SaveAsMode::Copy, "copy" }, { SaveAsMode::Move, "move" },
        { SaveAsMode::InPlace, "in place" } };
    for (const auto& [mode, name] : names) {
        for (const bool compress : { false, true }) {
            const std::string label = name + (compress ? ", compressed" : "");
            QDir(cache()).removeRecursively();
            QDir(target()).removeRecursively();
            writeFrame(0, frameFile({ 0.0f }));
            writeFrame(1, frameFile({ 1.0f, 1.0f }));
            writeFrame(2, frameFile({ 2.0f, 2.0f, 2.0f }));
            for (int32_t frame = 3; frame <= 6; ++frame)
                writeFrame(frame, reference(1));
            state->setParticleSolver(compress ? &solver : nullptr);
            SaveAsRequestData data = request(mode, 2);
            data.setCompressData(compress);
            data.setCompressionError(0.001f);
            MessageCapture quiet;
            state->saveAsRequest(data);
            EXPECT_TRUE(data.m_failures.empty()) << label;
            const std::map<int32_t, QByteArray> saved = frames(data.m_newDirectory);
            EXPECT_EQ(saved.size(), 4u) << label;
            if (saved.size() != 4u)
                continue;
            for (const auto& [frame, values] : expected) {
                ModelFramePathValues at;
                at.frame = frame;
                EXPECT_EQ(loadFrame(QDir(data.m_newDirectory).absoluteFilePath(state->relativePath(at))), values)
                    << label << ", frame " << frame;
                if (!compress) {
                    EXPECT_EQ(saved.at(frame), frameFile(values)) << label << ", frame " << frame;
                }
            }
            EXPECT_EQ(saved.at(3), reference(2)) << label;
            const QDir folder = QFileInfo(QDir(data.m_newDirectory).absoluteFilePath(state->relativePath({}))).dir();
            EXPECT_EQ(folder.entryList({ QStringLiteral("__*") }, QDir::Files | QDir::Hidden), QStringList()) << label;
        }
    }
    state->setParticleSolver(nullptr);
}

TEST_F(StorageSaveAs, AMoveThatCannotWriteAFrameChangesNoFile)
{
    // Frames 0 and 2 re-compress within the limit, frame 4 does not: what was staged until then goes again.
    Merix::Test::TestParticleSolver solver;
    solver.setSpacing(1.0);
    state->setParticleSolver(&solver);
    std::vector<float> large;
    for (int i = 0; i < 20000; ++i)
        large.push_back(std::sin(0.01f * float(i)) * 3.0f);
    for (const SaveAsMode mode : { SaveAsMode::Move, SaveAsMode::InPlace }) {
        for (const int subsample : { 1, 2 }) {
            QDir(cache()).removeRecursively();
            for (int32_t frame = 0; frame <= 5; ++frame)
                writeFrame(frame, frame >= 4 ? frameFile(large) : frameFile({ float(frame) }));
            const std::map<int32_t, QByteArray> before = frames(cache());
            SaveAsRequestData data = request(mode, subsample);
            data.setCompressData(true);
            data.setCompressionError(0.001f);
            {
                MessageCapture quiet;
                const Merix::Test::FileSizeLimit limit(4096);
                ASSERT_TRUE(limit.active());
                state->saveAsRequest(data);
            }
            ASSERT_EQ(data.m_failures.size(), subsample == 1 ? 2u : 1u) << subsample;
            EXPECT_TRUE(data.m_failures.front().endsWith(QStringLiteral(": File too large")))
                << data.m_failures.front().toStdString();
            EXPECT_EQ(frames(cache()), before) << int(mode) << ", subsample " << subsample;
            const QDir folder = QFileInfo(QDir(cache()).absoluteFilePath(state->relativePath({}))).dir();
            EXPECT_EQ(folder.entryList({ QStringLiteral("__*") }, QDir::Files | QDir::Hidden), QStringList());
        }
    }
    state->setParticleSolver(nullptr);
}

TEST_F(StorageSaveAs, DamagedReferencesFailTheSaveAsNamingThem)
{
    state->setHasReferenceData(true);
    // Cut short, and naming its own frame: neither can carry another frame's data under its new number.
    writeFrame(0, "data");
    writeFrame(2, word(kParticleReferenceTag) + QByteArray("\x01", 1));
    writeFrame(4, reference(4));
    SaveAsRequestData data = request(SaveAsMode::Copy, 2);
    state->saveAsRequest(data);
    const QString folder = QFileInfo(QDir(cache()).absoluteFilePath(state->relativePath({}))).absolutePath();
    EXPECT_EQ(data.m_failures,
        (std::vector<QString> {
            folder + QStringLiteral("/000002.mxstate: the reference file ends before the frame it refers to"),
            folder + QStringLiteral("/000004.mxstate: the reference file refers to the frame 4, not to an earlier one"),
        }));
}

TEST_F(StorageSaveAs, BlacklistedItemsAreLeftOutOrRemoved)
{
    for (const SaveAsMode mode : { SaveAsMode::Copy, SaveAsMode::Move }) {
        for (const int subsample : { 1, 2 }) {
            QDir(target()).removeRecursively();
            for (int32_t frame = 0; frame <= 3; ++frame)
                writeFrame(frame, "x");
            SaveAsRequestData data = request(mode, subsample);
            data.setBlacklisted({ state });
            EXPECT_TRUE(data.storageUserBlacklisted(&water));
            state->saveAsRequest(data);
            EXPECT_EQ(frames(target()).size(), 0u);
            EXPECT_EQ(frames(cache()).size(), mode == SaveAsMode::Copy ? 4u : 0u) << subsample;
        }
    }
}

// --- Re-compression --------------------------------------------------------------------------------------------

TEST(CompressBuffer, RefusesOldAndReferenceFiles)
{
    QTemporaryDir temp;
    const QDir dir(temp.path());
    for (const std::uint32_t tag : { 0xF001F002u, kParticleReferenceTag }) {
        writeAll(dir.filePath("in"), frameFile({ 1.0f }, tag));
        MessageCapture capture;
        EXPECT_FALSE(compressBuffer(dir, "in", dir, "out", 0.01f));
        EXPECT_TRUE(anyContains(capture, QtWarningMsg,
            QStringLiteral("Cannot compress old particle data format or particle reference data format (")));
        EXPECT_EQ(dir.entryList(QDir::Files), QStringList { "in" });
    }
    MessageCapture capture;
    EXPECT_FALSE(compressBuffer(dir, "missing", dir, "out", 0.01f));
    EXPECT_TRUE(anyContains(capture, QtWarningMsg, QStringLiteral("Cannot load ")));
}

TEST(CompressBuffer, ValuesStayWithinTheAllowedError)
{
    QTemporaryDir temp;
    const QDir dir(temp.path());
    std::vector<float> values;
    for (int i = 0; i < 200; ++i)
        values.push_back(std::sin(0.1f * float(i)) * 3.0f + 0.37f * float(i % 7));
    const QByteArray original = frameFile(values);
    writeAll(dir.filePath("000001.mxstate"), original);
    const float error = 0.01f;
    ASSERT_TRUE(compressBuffer(dir, "000001.mxstate", dir, "000002.mxstate", error));
    EXPECT_EQ(readAll(dir.filePath("000001.mxstate")), original) << "another name leaves the source";
    // The same name re-writes the file in place.
    ASSERT_TRUE(compressBuffer(dir, "000001.mxstate", dir, "000001.mxstate", error));
    EXPECT_EQ(readAll(dir.filePath("000001.mxstate")), readAll(dir.filePath("000002.mxstate")));
    EXPECT_EQ(dir.entryList(QDir::Files).size(), 2);
    const std::vector<float> decoded = loadFrame(dir.filePath("000001.mxstate"));
    ASSERT_EQ(decoded.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(decoded[i], values[i], error * 1.0001f) << i;
    EXPECT_EQ(readAll(dir.filePath("000001.mxstate")).left(4), original.left(4));
}

TEST(CompressBuffer, DamagedFilesNeverHarmSourceOrTarget)
{
    QTemporaryDir temp;
    const QDir dir(temp.path());
    const QByteArray original = frameFile({ 1.0f, 2.0f, 3.0f });
    const QByteArray target = "old target";
    std::vector<QByteArray> damaged;
    for (int length = 0; length < original.size(); ++length)
        damaged.push_back(original.left(length));
    for (int at = 4; at < original.size(); ++at) {
        QByteArray flipped = original;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
        damaged.push_back(flipped);
    }
    MessageCapture quiet;
    for (const QByteArray& bytes : damaged) {
        writeAll(dir.filePath("in"), bytes);
        writeAll(dir.filePath("out"), target);
        const bool written = compressBuffer(dir, "in", dir, "out", 0.01f);
        EXPECT_EQ(readAll(dir.filePath("in")), bytes);
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(".merix-tmp-compress.out")));
        if (!written) {
            EXPECT_EQ(readAll(dir.filePath("out")), target) << bytes.size();
        }
        // In place: a failure leaves the file as it was.
        if (!compressBuffer(dir, "in", dir, "in", 0.01f)) {
            EXPECT_EQ(readAll(dir.filePath("in")), bytes);
        }
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(".merix-tmp-compress.in")));
    }
}

TEST_F(StorageSaveAs, CompressionUsesTheSolversSpacing)
{
    Merix::Test::TestParticleSolver solver;
    solver.setSpacing(0.5);
    state->setParticleSolver(&solver);
    std::vector<float> values { 0.0f, 0.33f, 0.71f, 1.2f };
    writeFrame(0, frameFile(values));
    writeFrame(1, frameFile(values));
    writeFrame(2, "not a frame file");
    MessageCapture capture;
    SaveAsRequestData data = request(SaveAsMode::Copy, 1);
    data.setCompressData(true);
    data.setCompressionError(0.1f);
    state->saveAsRequest(data);
    const auto copied = frames(target());
    ASSERT_EQ(copied.size(), 2u) << "a refused file is not carried over";
    ModelFramePathValues first;
    first.frame = 0;
    const std::vector<float> decoded = loadFrame(QDir(target()).absoluteFilePath(state->relativePath(first)));
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(decoded[i], values[i], 0.05f * 1.0001f);
}
