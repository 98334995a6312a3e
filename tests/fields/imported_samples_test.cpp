// Imported field samples: the query interface's defaults, the tensor sample file written from a table and read
// back with every length checked, the sample filters, and the gridless and grid storages' lookups.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/fields/airflow_import.h"
#include "core/fields/tensor_sample_file.h"
#include "core/fields/vector_field_gridless.h"
#include "core/fields/vector_field_storage.h"
#include "core/utility/content_digest.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

namespace ImportedSamplesTest {
namespace {

using Merix::Core::AbstractVectorFieldStorage;
using Merix::Core::AirflowImport;
using Merix::Core::TensorSampleFile;
using Merix::Core::TrilinearInterpolationGrid;
using Merix::Core::VectorFieldGrid;
using Merix::Core::VectorFieldGridless;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Return = Merix::Core::Constants::ReturnType;
using Sample = AbstractVectorFieldStorage::Sample;

constexpr float kLargest = std::numeric_limits<float>::max();

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void putBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void appendWord(QByteArray& bytes, std::uint32_t word)
{
    for (int b = 0; b < 4; ++b)
        bytes.append(static_cast<char>((word >> (8 * b)) & 0xffu));
}

void appendFloat(QByteArray& bytes, float value)
{
    std::uint32_t word;
    std::memcpy(&word, &value, 4);
    appendWord(bytes, word);
}

/// A sample file byte by byte, little-endian, as the format defines it.
QByteArray sampleFileBytes(
    std::int32_t magic, std::int32_t count, const std::vector<vec3f>& positions, const std::vector<vec3f>& vectors)
{
    QByteArray bytes;
    appendWord(bytes, static_cast<std::uint32_t>(magic));
    appendWord(bytes, static_cast<std::uint32_t>(count));
    for (int i = 0; i < 6; ++i)
        appendFloat(bytes, 0.0f);
    for (const auto* list : { &positions, &vectors })
        for (const vec3f& v : *list)
            for (int axis = 0; axis < 3; ++axis)
                appendFloat(bytes, v[axis]);
    return bytes;
}

/// The file the writer makes of the samples of `unchecked` (a file of magic 2): the checked magic, and the digest of
/// the count, the box and the samples after the box.
QByteArray checkedFile(const QByteArray& unchecked)
{
    QByteArray rest = unchecked.mid(4, 28);
    rest.append(unchecked.mid(32));
    const std::uint64_t digest
        = Merix::Core::ContentDigest::of(rest.constData(), static_cast<std::size_t>(rest.size()));
    QByteArray bytes;
    appendWord(bytes, static_cast<std::uint32_t>(TensorSampleFile::kCheckedMagic));
    bytes.append(unchecked.mid(4, 28));
    appendWord(bytes, static_cast<std::uint32_t>(digest));
    appendWord(bytes, static_cast<std::uint32_t>(digest >> 32));
    bytes.append(unchecked.mid(32));
    return bytes;
}

QString writeSamples(const QTemporaryDir& dir, const QString& name, const std::vector<vec3f>& positions,
    const std::vector<vec3f>& vectors)
{
    const QString path = dir.filePath(name);
    putBytes(path, sampleFileBytes(2, static_cast<std::int32_t>(positions.size()), positions, vectors));
    return path;
}

bool anyMessageMatches(const Merix::Test::MessageCapture& capture, QtMsgType type, const QString& pattern)
{
    const QRegularExpression expression(pattern);
    for (const QString& text : capture.texts(type))
        if (expression.match(text).hasMatch())
            return true;
    return false;
}

// ---- Query interface -------------------------------------------------------------------------------------------

struct NamingOnlyProvider : Merix::Core::TensorFieldInterface
{
    std::string quantityName() const override { return "Named"; }
    Merix::Core::TensorFieldEnums::QuantityType quantityType() const override
    {
        return Merix::Core::TensorFieldEnums::HeatFlux;
    }
};

TEST(TensorFieldInterfaceTest, AProviderOfOnlyTheNamesAnswersTheFallbacksTheMetreAndNoColumns)
{
    NamingOnlyProvider provider;
    provider.prepareAccess();
    EXPECT_TRUE(provider.canImport());
    EXPECT_EQ(provider.positionUnit(), Merix::Core::Units::Unit(units::length::meters {}));
    EXPECT_TRUE(provider.columnNames().empty());
    for (const vec3d& position : { vec3d(0.0, 0.0, 0.0), vec3d(-1e9, 3.5, 1e-9) }) {
        EXPECT_EQ(provider.getScalarAtPos(position, -7.25), -7.25);
        EXPECT_EQ(provider.getVectorAtPos(position, vec3d(1.0, -2.0, 3.0)), vec3d(1.0, -2.0, 3.0));
    }
}

// ---- Table import and the written file -------------------------------------------------------------------------

AirflowImport sixColumnImport()
{
    AirflowImport import;
    import.m_columnNames = { "x", "y", "z", "u", "v", "w" };
    return import;
}

void readCell(AirflowImport& import, std::size_t row, std::size_t column, const std::string& text)
{
    std::istringstream cell(text);
    import.read(row, column, &cell);
}

TEST(AirflowImportTest, TwoRowsWriteEightyEightBytesWithTheirBoxAndDigest)
{
    QTemporaryDir dir;
    AirflowImport import = sixColumnImport();
    EXPECT_EQ(import.addColumnIndexFromName("z", 9), 2u);
    EXPECT_EQ(import.addColumnIndexFromName("pressure", 0), std::size_t(-1));
    import.setNumRows(2);
    const char* rows[2][6] = { { "0", "1", "2", "10", "11", "12" }, { "-1", "5", "0.5", "-3", "", "abc" } };
    for (std::size_t row = 0; row < 2; ++row)
        for (std::size_t column = 0; column < 6; ++column)
            readCell(import, row, column, rows[row][column]);
    EXPECT_EQ(import.m_boxMin, vec3f(-1.0f, 1.0f, 0.5f));
    EXPECT_EQ(import.m_boxMax, vec3f(0.0f, 5.0f, 2.0f));
    // An empty cell keeps the largest float, text that is no number reads as 0.
    EXPECT_EQ(import.m_vectors[1], vec3f(-3.0f, kLargest, 0.0f));

    const QString path = dir.filePath("table.mxtensor");
    ASSERT_TRUE(import.writeTensorFile(path));
    const QByteArray expected = [&] {
        QByteArray bytes;
        appendWord(bytes, 2);
        appendWord(bytes, 2);
        for (float v : { -1.0f, 1.0f, 0.5f, 0.0f, 5.0f, 2.0f, 0.0f, 1.0f, 2.0f, -1.0f, 5.0f, 0.5f })
            appendFloat(bytes, v);
        for (float v : { 10.0f, 11.0f, 12.0f, -3.0f, kLargest, 0.0f })
            appendFloat(bytes, v);
        return checkedFile(bytes);
    }();
    EXPECT_EQ(fileBytes(path).size(), 88);
    EXPECT_EQ(fileBytes(path), expected);

    // The reader gives back what was written.
    TensorSampleFile::Contents contents;
    ASSERT_EQ(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Success);
    EXPECT_EQ(contents.positions, import.m_positions);
    EXPECT_EQ(contents.vectors, import.m_vectors);
    EXPECT_EQ(contents.boxMin, import.m_boxMin);
}

TEST(AirflowImportTest, AnEmptyTableWritesTheHeaderWithTheUntouchedBox)
{
    QTemporaryDir dir;
    const AirflowImport import = sixColumnImport();
    const QString path = dir.filePath("empty.mxtensor");
    ASSERT_TRUE(import.writeTensorFile(path));
    QByteArray expected;
    appendWord(expected, 2);
    appendWord(expected, 0);
    for (float v : { kLargest, kLargest, kLargest, -kLargest, -kLargest, -kLargest })
        appendFloat(expected, v);
    EXPECT_EQ(fileBytes(path), checkedFile(expected));
    EXPECT_EQ(std::strtof("3.4028235e38", nullptr), kLargest);
}

TEST(AirflowImportTest, CellsOutsideTheTableAreRefusedAndStoreNothing)
{
    AirflowImport import = sixColumnImport();
    import.setNumRows(1);
    Merix::Test::expectCriticalThrow<std::out_of_range>(
        [&] { readCell(import, 1, 0, "4"); }, "AirflowImport::read: row out of range");
    Merix::Test::expectCriticalThrow<std::out_of_range>(
        [&] { readCell(import, 0, 6, "4"); }, "AirflowImport::read: column out of range");
    EXPECT_EQ(import.m_positions[0], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(import.m_boxMax, vec3f::filled(-kLargest));
}

TEST(AirflowImportTest, AFailedWriteKeepsTheFileThatWasThere)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("kept.mxtensor");
    putBytes(path, QByteArray("old content"));

    AirflowImport unequal = sixColumnImport();
    unequal.setNumRows(2);
    unequal.m_vectors.pop_back();
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { unequal.writeTensorFile(path); }, "AirFlowImport: Data does not have the same size.");
    EXPECT_EQ(fileBytes(path), QByteArray("old content"));

    const AirflowImport good = sixColumnImport();
    Merix::Test::MessageCapture capture;
    EXPECT_FALSE(good.writeTensorFile(dir.filePath("no such folder/x.mxtensor")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { "kept.mxtensor" });
}

// ---- Reading into a storage -------------------------------------------------------------------------------------

const std::vector<vec3f> kThreePositions { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, { 0.0f, 2.0f, 0.0f } };
const std::vector<vec3f> kThreeVectors { { 1.0f, 2.0f, 3.0f }, { 4.0f, 5.0f, 6.0f }, { 7.0f, 8.0f, 9.0f } };

void expectHoldsThreeSamples(const AbstractVectorFieldStorage& storage)
{
    ASSERT_EQ(storage.samples().size(), 3u);
    EXPECT_EQ(storage.validCount(), 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(storage.samples()[i].first, kThreePositions[i]);
        EXPECT_EQ(storage.samples()[i].second, kThreeVectors[i]);
    }
}

TEST(VectorFieldStorageReadTest, ReadsAFileWithANonAsciiPath)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    AbstractVectorFieldStorage storage;
    storage.setFilePath(
        writeSamples(dir, QString::fromUtf8("Windkanal Größe 風.mxtensor"), kThreePositions, kThreeVectors));
    ASSERT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);
    expectHoldsThreeSamples(storage);
    // Static data is filtered and built only when forced.
    EXPECT_FALSE(storage.refillGrid(vec3f(0.0f, 0.0f, 0.0f), false));
    EXPECT_TRUE(storage.refillGrid(vec3f(0.0f, 0.0f, 0.0f), true));
}

TEST(VectorFieldStorageReadTest, RefusedFilesKeepSamplesCountAndReloadMark)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    AbstractVectorFieldStorage storage;
    storage.setFilePath(writeSamples(dir, "good.mxtensor", kThreePositions, kThreeVectors));
    ASSERT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);

    struct Case
    {
        const char* name;
        QByteArray bytes;
        Return expected;
        bool namesPath;
    };
    QByteArray longer = sampleFileBytes(2, 3, kThreePositions, kThreeVectors);
    longer.append('\0');
    const Case cases[] = {
        // The magic number's message names the numbers and the file.
        { "magic 3", sampleFileBytes(3, 3, kThreePositions, kThreeVectors), Return::ReturnCannotOpenFile, true },
        { "empty file", QByteArray(), Return::ReturnCannotOpenFile, true },
        { "negative count", sampleFileBytes(2, -1, {}, {}), Return::ReturnCannotOpenFile, true },
        { "count beyond the file", sampleFileBytes(2, 0x7fffffff, kThreePositions, kThreeVectors),
            Return::ReturnCannotOpenFile, true },
        { "count below the file", sampleFileBytes(2, 2, kThreePositions, kThreeVectors), Return::ReturnCannotOpenFile,
            true },
        { "trailing byte", longer, Return::ReturnCannotOpenFile, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("bad.mxtensor");
        putBytes(path, c.bytes);
        storage.setFilePath(path);
        storage.setReloadPending(true);
        Merix::Test::MessageCapture capture;
        EXPECT_EQ(storage.loadSamplesFromFile(), c.expected);
        expectHoldsThreeSamples(storage);
        EXPECT_TRUE(storage.reloadPending());
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
        EXPECT_EQ(anyMessageMatches(capture, QtCriticalMsg, "bad\\.mxtensor"), c.namesPath);
    }

    {
        putBytes(dir.filePath("bad.mxtensor"), sampleFileBytes(3, 3, kThreePositions, kThreeVectors));
        Merix::Test::MessageCapture capture;
        storage.loadSamplesFromFile();
        EXPECT_TRUE(anyMessageMatches(capture, QtCriticalMsg, "Wrong magic number\\..*Is: +3 +Needed: +2"));
    }

    storage.setFilePath(dir.filePath("missing.mxtensor"));
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(storage.loadSamplesFromFile(), Return::ReturnFileNotFound);
    EXPECT_TRUE(anyMessageMatches(capture, QtCriticalMsg, "Cannot open file .*missing\\.mxtensor"));
    expectHoldsThreeSamples(storage);
}

TEST(VectorFieldStorageReadTest, TruncatedOrFlippedFilesNeverReadPastTheirEnd)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    const QByteArray good = sampleFileBytes(2, 3, kThreePositions, kThreeVectors);
    const QString path = dir.filePath("fuzz.mxtensor");
    AbstractVectorFieldStorage storage;
    storage.setFilePath(path);
    Merix::Test::MessageCapture capture;

    for (int size = 0; size < good.size(); ++size) {
        putBytes(path, good.left(size));
        storage.setReloadPending(true);
        ASSERT_NE(storage.loadSamplesFromFile(), Return::ReturnSuccess) << "truncated at " << size;
        EXPECT_TRUE(storage.samples().empty());
        EXPECT_TRUE(storage.reloadPending());
    }

    std::mt19937 random(7);
    for (int offset = 0; offset < good.size(); ++offset) {
        QByteArray flipped = good;
        flipped[offset] = static_cast<char>(flipped[offset] ^ static_cast<char>(1 + random() % 255));
        putBytes(path, flipped);
        if (storage.loadSamplesFromFile() != Return::ReturnSuccess) {
            EXPECT_LT(offset, 8) << "only the magic number and the count decide the layout";
            continue;
        }
        EXPECT_GE(offset, 8);
        EXPECT_LE(storage.samples().size(), 3u);
        for (const Sample& sample : storage.samples())
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_TRUE(std::isfinite(sample.first[axis]) && std::isfinite(sample.second[axis]));
    }
}

TEST(VectorFieldStorageReadTest, NonFiniteSamplesAreDroppedWithOneWarning)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    AbstractVectorFieldStorage storage;
    storage.setFilePath(writeSamples(dir, "nan.mxtensor",
        { { 0.0f, 0.0f, 0.0f }, { nan, 0.0f, 0.0f }, { 1.0f, 1.0f, 1.0f }, { 2.0f, 0.0f, 0.0f } },
        { { 1.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, { 0.0f, -inf, 0.0f }, { 3.0f, 0.0f, 0.0f } }));
    Merix::Test::MessageCapture capture;
    ASSERT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);
    ASSERT_EQ(storage.samples().size(), 2u);
    EXPECT_EQ(storage.samples()[1].second, vec3f(3.0f, 0.0f, 0.0f));
    const std::vector<QString> warnings = capture.texts(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("Dropped 2 samples")));
}

TEST(VectorFieldStorageReadTest, AnEmptyFileGivesAnEmptyStorageThatBuildsNothing)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    AbstractVectorFieldStorage storage;
    storage.mutableSamples() = { Sample(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)) };
    storage.setFilePath(writeSamples(dir, "none.mxtensor", {}, {}));
    ASSERT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);
    EXPECT_TRUE(storage.samples().empty());
    EXPECT_EQ(storage.validCount(), 0);
    EXPECT_FALSE(storage.refillGrid(vec3f(0.0f, 0.0f, 0.0f), true));
}

TEST(VectorFieldStorageReadTest, TransientSlicesAreReadBesideTheCaseFile)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    QTemporaryDir dir;
    AbstractVectorFieldStorage storage;
    storage.setTransient(true);
    storage.setFilePath(dir.filePath("flow.case"));
    storage.setFilesPattern("wind.****.mxtensor");
    storage.setSliceIndex(5);
    EXPECT_EQ(storage.buildFilePath(), dir.path() + "/wind.0005.mxtensor");
    writeSamples(dir, "wind.0005.mxtensor", kThreePositions, kThreeVectors);

    // Without the reload mark nothing is read.
    EXPECT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);
    EXPECT_TRUE(storage.samples().empty());
    storage.setReloadPending(true);
    EXPECT_TRUE(storage.refillGrid(vec3f(0.0f, 0.0f, 0.0f), false));
    expectHoldsThreeSamples(storage);
    EXPECT_FALSE(storage.reloadPending());

    storage.setSliceIndex(-1);
    storage.setReloadPending(true);
    EXPECT_EQ(storage.buildFilePath(), QStringLiteral("unknown"));
    EXPECT_EQ(storage.loadSamplesFromFile(), Return::ReturnSuccess);
    EXPECT_TRUE(storage.samples().empty());
    EXPECT_FALSE(storage.reloadPending());
    EXPECT_EQ(storage.lookupVector(kThreePositions[0]), storage.defaultValue());
}

// ---- Filters ------------------------------------------------------------------------------------------------------

std::vector<Sample> samplesOfLengths(const std::vector<float>& lengths)
{
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        samples.emplace_back(vec3f(static_cast<float>(i), 0.0f, 0.0f), vec3f(0.0f, lengths[i], 0.0f));
    return samples;
}

std::vector<float> keptLengths(const AbstractVectorFieldStorage& storage)
{
    std::vector<float> lengths;
    for (int i = 0; i < storage.validCount(); ++i)
        lengths.push_back(storage.samples()[static_cast<std::size_t>(i)].second.length());
    std::sort(lengths.begin(), lengths.end());
    return lengths;
}

TEST(VectorFieldStorageFilterTest, LengthFiltersKeepTheBand)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    struct Case
    {
        const char* name;
        TrilinearInterpolationGrid::SampleDiscarding mode;
        std::vector<float> lengths;
        std::vector<float> kept;
    };
    const Case cases[] = {
        { "outlier beyond one deviation", TrilinearInterpolationGrid::StandardDeviation, { 1, 1, 10, 1, 1 },
            { 1, 1, 1, 1 } },
        { "equal lengths", TrilinearInterpolationGrid::StandardDeviation, { 2, 2, 2 }, { 2, 2, 2 } },
        { "fixed value", TrilinearInterpolationGrid::FixedValue, { 200.001f, 200.0f, 5.0f }, { 5.0f, 200.0f } },
        { "none", TrilinearInterpolationGrid::None, { 1, 1000 }, { 1, 1000 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AbstractVectorFieldStorage storage;
        storage.setDiscardSamples(c.mode);
        storage.setAllowedDeviationFactor(1.0);
        storage.mutableSamples() = samplesOfLengths(c.lengths);
        storage.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(keptLengths(storage), c.kept);
        EXPECT_EQ(storage.samples().size(), c.lengths.size()) << "dropped samples stay behind the kept ones";
    }
}

TEST(VectorFieldStorageFilterTest, TheClipBoxKeepsItsFacesAndDropsBeyond)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    AbstractVectorFieldStorage storage;
    Merix::Core::OBB box = storage.clipBox();
    EXPECT_EQ(box.halfExtents()[0], kLargest);
    box.setCenter(vec3f(0.0f, 0.0f, 0.0f));
    box.setHalfExtents(vec3f(1.0f, 1.0f, 1.0f));
    storage.setClipBox(box);
    storage.mutableSamples() = { Sample(vec3f(1.01f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f)),
        Sample(vec3f(1.0f, 0.0f, 0.0f), vec3f(2.0f, 0.0f, 0.0f)),
        Sample(vec3f(0.0f, -1.5f, 0.0f), vec3f(3.0f, 0.0f, 0.0f)) };
    storage.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
    ASSERT_EQ(storage.validCount(), 1);
    EXPECT_EQ(storage.samples()[0].first, vec3f(1.0f, 0.0f, 0.0f));
}

TEST(VectorFieldStorageFilterTest, TheClipBoxEndsTheReachOfTheKeptSamplesAtItsFaces)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    // A lattice of spacing 0.25 over [-1, 1]^3 carrying (4, 0, 0), clipped to the box of half extents 0.5 turned by
    // 90 degrees about z (the same region, other axes): kept samples reach past their outermost row by their support
    // radius, one to two spacings, unless the box ends their reach.
    constexpr float kSpacing = 0.25f;
    const vec3f value(4.0f, 0.0f, 0.0f);
    const vec3f fallback(0.0f, 0.0f, -1.0f);
    std::vector<Sample> lattice;
    for (int i = -4; i <= 4; ++i)
        for (int j = -4; j <= 4; ++j)
            for (int k = -4; k <= 4; ++k)
                lattice.emplace_back(vec3f(kSpacing * i, kSpacing * j, kSpacing * k), value);
    struct ReachCase
    {
        vec3f position;
        bool inside;
    };
    const ReachCase cases[] = {
        { vec3f(0.0f, 0.0f, 0.0f), true },
        { vec3f(0.45f, 0.1f, -0.2f), true },
        { vec3f(0.5f, 0.0f, 0.0f), true }, // on a face
        { vec3f(0.51f, 0.0f, 0.0f), false },
        { vec3f(0.7f, 0.0f, 0.0f), false },
        { vec3f(0.0f, -0.6f, 0.0f), false },
        { vec3f(0.3f, 0.3f, 0.55f), false },
    };
    for (const bool grid : { false, true }) {
        SCOPED_TRACE(grid ? "grid" : "gridless");
        AbstractVectorFieldStorage storage;
        if (grid) {
            storage.setVectorField(new VectorFieldGrid(&storage));
            storage.setCellSize(0.05);
            storage.setCellLimit(1000000);
        }
        Merix::Core::OBB box;
        box.setCenter(vec3f(0.0f, 0.0f, 0.0f));
        box.setOrientation(
            Merix::Math::MatrixUtils::fromQuaternion(Merix::Math::quatf(std::sqrt(0.5f), 0.0f, 0.0f, std::sqrt(0.5f))));
        box.setHalfExtents(vec3f(0.5f, 0.5f, 0.5f));
        storage.setClipBox(box);
        EXPECT_TRUE(storage.clips());
        storage.setDefaultValue(fallback);
        storage.mutableSamples() = lattice;
        storage.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(storage.validCount(), 125);
        for (const ReachCase& c : cases) {
            const vec3f found = storage.lookupVector(c.position);
            if (c.inside)
                EXPECT_NEAR((found - value).length(), 0.0f, 1e-4f) << c.position;
            else
                EXPECT_EQ(found, fallback) << c.position;
        }
        // The data box, which the owners take for where the field acts, ends at the box's faces too.
        const Merix::Core::AABB data = storage.aabb();
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_GE(data.min()[axis], -0.5f - 1e-5f);
            EXPECT_LE(data.max()[axis], 0.5f + 1e-5f);
        }
        // Without the box the kept samples' reach goes past their outermost row again.
        box.setHalfExtents(vec3f::filled(kLargest));
        storage.setClipBox(box);
        EXPECT_FALSE(storage.clips());
        if (!grid) {
            EXPECT_NEAR((storage.lookupVector(vec3f(0.6f, 0.0f, 0.0f)) - value).length(), 0.0f, 1e-4f);
        }
    }
}

// ---- Lookups ------------------------------------------------------------------------------------------------------

TEST(VectorFieldGridlessTest, OneSampleBlendsIntoTheDefaultOverItsSupport)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    AbstractVectorFieldStorage storage;
    const vec3f d(0.0f, 0.0f, -4.0f);
    storage.setDefaultValue(d);
    const vec3f x(1.0f, 2.0f, 3.0f);
    const vec3f v(8.0f, 0.0f, 0.0f);
    storage.mutableSamples() = { Sample(x, v) };
    const vec3f offset(0.0f, 1.0f, 0.0f);
    storage.constructFromFilteredSamples(offset);

    const auto* gridless = dynamic_cast<const VectorFieldGridless*>(storage.vectorField());
    ASSERT_NE(gridless, nullptr);
    const float r = 1.0f / std::sqrt(gridless->pointCloud().m_smoothingRadii[0]);
    EXPECT_DOUBLE_EQ(storage.minSampleSize(), std::sqrt(1.0 / double(gridless->pointCloud().m_smoothingRadii[0])));

    const vec3f shifted = v + offset;
    EXPECT_EQ(storage.lookupVector(x), shifted);
    const vec3f half = storage.lookupVector(x + vec3f(0.5f * r, 0.0f, 0.0f));
    for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(half[axis], (1.0f - 0.84375f) * d[axis] + 0.84375f * shifted[axis], 1e-4f);
    EXPECT_EQ(storage.lookupVector(x + vec3f(0.0f, 1.01f * r, 0.0f)), d);
    // The default is read at lookup time: a new one answers at once, without a rebuild.
    storage.setDefaultValue(vec3f(5.0f, 5.0f, 5.0f));
    EXPECT_EQ(storage.lookupVector(x + vec3f(0.0f, 0.0f, 100.0f)), vec3f(5.0f, 5.0f, 5.0f));
    EXPECT_TRUE(storage.aabb().isInside(x + vec3f(0.99f * r, 0.0f, 0.0f)));
}

TEST(VectorFieldGridlessTest, AnEmptyCloudAnswersTheDefault)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    AbstractVectorFieldStorage storage;
    storage.setDefaultValue(vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(storage.minSampleSize(), 1.0);
    EXPECT_FALSE(storage.aabb().isValid());
    storage.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(storage.minSampleSize(), std::numeric_limits<double>::max());
    EXPECT_EQ(storage.lookupVector(vec3f(0.0f, 0.0f, 0.0f)), vec3f(1.0f, 2.0f, 3.0f));
    // A storage that never read samples reports its implementation's bytes alone.
    EXPECT_EQ(storage.byteSize(), storage.vectorField()->byteSize());
}

TEST(VectorFieldGridTest, TheGridStorageAnswersItsBlockedGridAndRefusesTooManyBlocks)
{
    // A few samples: a small team keeps the builds quick on a loaded machine.
    const Merix::Test::MaxThreadsGuard threads(2);
    AbstractVectorFieldStorage storage;
    auto* grid = new VectorFieldGrid(&storage);
    storage.setVectorField(grid);
    EXPECT_EQ(grid->aabb().min(), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(grid->aabb().max(), vec3f(0.0f, 0.0f, 0.0f));

    std::mt19937 random(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Sample> samples;
    for (int i = 0; i < 400; ++i)
        samples.emplace_back(vec3f(u(random), u(random), u(random)), vec3f(u(random), 1.0f, -u(random)));
    storage.mutableSamples() = samples;
    storage.setCellSize(0.05);
    storage.setCellLimit(1000000);
    storage.setDefaultValue(vec3f(0.0f, 9.0f, 0.0f));
    storage.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(storage.minSampleSize(), double(0.05f));
    for (int i = 0; i < 50; ++i) {
        const vec3f p(u(random) * 1.4f - 0.2f, u(random), u(random));
        EXPECT_EQ(storage.lookupVector(p), grid->lookup_trilinear(p));
    }
    EXPECT_EQ(storage.lookupVector(vec3f(50.0f, 0.0f, 0.0f)), vec3f(0.0f, 9.0f, 0.0f));
    EXPECT_GT(storage.byteSize(), samples.capacity() * sizeof(Sample));

    storage.setCellLimit(0);
    Merix::Test::MessageCapture capture;
    EXPECT_THROW(storage.refillGrid(vec3f(0.0f, 0.0f, 0.0f), true), Merix::Core::GridSizeLimitException);
}

} // namespace
} // namespace ImportedSamplesTest
