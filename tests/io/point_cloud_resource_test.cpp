// The point-cloud resource: its quantity kinds with their texts, units and statistics; the CSV import with its
// column callback, the cache file beside the scene and its reading in a reopened scene; the kernel-weighted
// lookups for sources and solids; and CSV and cache files that are missing, cut short or damaged.

#include "core/fields/point_cloud_resource.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/fields/point_cloud_quantity.h"
#include "core/objects/property_meta_info.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_type.h"
#include "core/units/unit_types.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <units.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::PointCloudResource;
using Core::TensorFieldEnums;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
namespace Units = Core::Units;

/// A progress sink that asks to abort from the first question on.
class AbortingProgress : public Core::ProgressInterface
{
public:
    bool getAbortRequested() override { return true; }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

/// A grid of n³ points 0.1 apart from the origin, all holding `value` in the column(s) after the positions.
QByteArray gridCsv(const char* header, int n, const std::string& value)
{
    std::string text = header;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                std::ostringstream line;
                line << "\n" << 0.1 * i << ";" << 0.1 * j << ";" << 0.1 * k << ";" << value;
                text += line.str();
            }
    return QByteArray::fromStdString(text);
}

/// A scene saved in a temporary folder, with point clouds created in it as a user creates them.
struct CloudScene
{
    explicit CloudScene(const QString& folder)
    {
        QDir().mkpath(folder);
        Core::SceneSerializer& serializer = scene.serializer();
        serializer.setSaveDir(Core::FilePath(folder));
        serializer.setSceneFilePath(Core::FilePath(folder + QStringLiteral("/flow.mxscene")));
        QDir(folder).mkpath(QStringLiteral("flow"));
        serializer.setCacheDir(Core::FilePath(QStringLiteral(".")));
        scene.setInitialized();
    }

    PointCloudResource& create(const QString& name = QStringLiteral("Cloud"))
    {
        auto* cloud = dynamic_cast<PointCloudResource*>(
            scene.createObject(QStringLiteral("Point cloud resource"), name, Core::Constants::InitMode::New, 0));
        EXPECT_NE(cloud, nullptr);
        return *cloud;
    }

    Core::Scene scene;
};

struct PointCloud : testing::Test
{
    QTemporaryDir dir;
    CloudScene setup { dir.path() };
    PointCloudResource& cloud = setup.create();

    QString csv(const QByteArray& content, const QString& name = QStringLiteral("cloud.csv"))
    {
        const QString path = dir.filePath(name);
        writeAll(path, content);
        return path;
    }
    /// Names of the enabled columns of the point storage, in order.
    std::vector<std::string> columns() const
    {
        std::vector<std::string> names;
        for (const auto& column : cloud.pointStorage().m_bufferSet.buffers())
            if (column->isEnabled())
                names.push_back(column->name());
        return names;
    }
    bool hasStatistic(const char* name, const Core::StatisticTypeInfoInterface& type) const
    {
        return cloud.isAlreadyRegistered(Core::StatisticMetaInfo::Identifier(name, type));
    }
    /// A temperature cloud in kelvin on a 5³ grid, all points at `kelvin`.
    void importTemperatures(double kelvin)
    {
        cloud.setQuantityType(TensorFieldEnums::Temperature);
        cloud.setComponentOneColumnName(QStringLiteral("T"));
        cloud.setQuantityUnit(units::temperature::kelvin());
        cloud.importFromCSV(csv(gridCsv("PositionX;PositionY;PositionZ;T", 5, std::to_string(kelvin))), nullptr, ';');
    }
};

TEST_F(PointCloud, ANewResourceIsAVelocityCloudInMetres)
{
    EXPECT_EQ(cloud.quantityType(), TensorFieldEnums::Velocity);
    EXPECT_EQ(cloud.quantityName(), "Velocity");
    EXPECT_EQ(cloud.positionUnit(), Units::Unit(units::length::meters()));
    EXPECT_EQ(cloud.quantityUnit(), Units::Unit(units::velocity::meters_per_second()));
    EXPECT_EQ(cloud.columnNames(), (std::vector<std::string> { "PositionX", "PositionY", "PositionZ" }));
    EXPECT_EQ(cloud.tensorFieldOutputSlot().getLabel(), QStringLiteral("VelocityField"));
    EXPECT_TRUE(hasStatistic("Velocity", Core::StatisticType::Minimum()));
    EXPECT_TRUE(hasStatistic("Velocity", Core::StatisticType::Maximum()));
    EXPECT_TRUE(cloud.pointDataOutdated());
    EXPECT_TRUE(cloud.cachePending());
    EXPECT_TRUE(cloud.cacheFilePath().endsWith(QStringLiteral("/pointcloud.mxf")))
        << cloud.cacheFilePath().toStdString();

    cloud.setComponentOneColumnName(QStringLiteral("u"));
    cloud.setComponentThreeColumnName(QStringLiteral("w"));
    EXPECT_EQ(cloud.columnNames(), (std::vector<std::string> { "PositionX", "PositionY", "PositionZ", "u", "w" }));
}

TEST_F(PointCloud, TheKindFollowsTheTypeAndTheUnit)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    EXPECT_EQ(cloud.tensorFieldOutputSlot().getLabel(), QStringLiteral("TemperatureField"));
    EXPECT_EQ(cloud.quantityUnit(), Units::Unit(units::temperature::celsius()));
    EXPECT_FALSE(cloud.propertyMetaInfo(QStringLiteral("componentTwoColumnName"))->m_Writable);
    EXPECT_FALSE(cloud.propertyMetaInfo(QStringLiteral("componentThreeColumnName"))->m_Writable);
    EXPECT_EQ(
        cloud.propertyMetaInfo(QStringLiteral("quantityUnit"))->m_DisplayName, QStringLiteral("temperature unit"));
    EXPECT_EQ(cloud.propertyMetaInfo(QStringLiteral("componentOneColumnName"))->m_DisplayName,
        QStringLiteral("temperature column"));
    EXPECT_FALSE(hasStatistic("Velocity", Core::StatisticType::Minimum()));
    EXPECT_FALSE(hasStatistic("Velocity", Core::StatisticType::Maximum()));
    EXPECT_TRUE(hasStatistic("Temperature", Core::StatisticType::Minimum()));
    EXPECT_TRUE(hasStatistic("Temperature", Core::StatisticType::Maximum()));

    // The same type again keeps the kind; the scene is still told.
    const Core::PointCloudResourceQuantityInterface* kind = cloud.quantityInterface();
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    EXPECT_EQ(cloud.quantityInterface(), kind);

    // Units choose the kind of their category and stay.
    struct Case
    {
        Units::Unit unit;
        TensorFieldEnums::QuantityType type;
    };
    const Case cases[] = {
        { units::velocity::meters_per_second(), TensorFieldEnums::Velocity },
        { units::temperature::kelvin(), TensorFieldEnums::Temperature },
        { Units::Types::WattsPerSquareMeter(), TensorFieldEnums::HeatFlux },
        { Units::Types::WattsPerSquareMeterKelvin(), TensorFieldEnums::HeatTransferCoefficient },
        { units::pressure::pascals(), TensorFieldEnums::HeatTransferCoefficient },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit.name());
        cloud.setQuantityUnit(c.unit);
        EXPECT_EQ(cloud.quantityType(), c.type);
        EXPECT_EQ(cloud.quantityUnit(), c.unit);
    }
    EXPECT_TRUE(cloud.propertyMetaInfo(QStringLiteral("componentOneColumnName"))->m_Writable);

    cloud.setQuantityType(TensorFieldEnums::Velocity);
    EXPECT_EQ(cloud.quantityUnit(), Units::Unit(units::velocity::meters_per_second())) << "pascal does not fit";
    EXPECT_TRUE(cloud.propertyMetaInfo(QStringLiteral("componentThreeColumnName"))->m_Writable);
    EXPECT_EQ(cloud.propertyMetaInfo(QStringLiteral("componentThreeColumnName"))->m_DisplayName,
        QStringLiteral("velocity z column"));
    cloud.setQuantityUnit(units::temperature::kelvin());
    EXPECT_EQ(cloud.quantityType(), TensorFieldEnums::Temperature);
    EXPECT_EQ(cloud.quantityUnit(), Units::Unit(units::temperature::kelvin()));
}

TEST_F(PointCloud, WithoutAKindEveryUseOfTheKindIsRefusedOrEmpty)
{
    cloud.setQuantityType(TensorFieldEnums::Acceleration);
    EXPECT_EQ(cloud.quantityName(), "None");
    EXPECT_EQ(cloud.tensorFieldOutputSlot().getLabel(), QStringLiteral("TensorField"));
    expectCriticalThrow<std::runtime_error>([&] { cloud.quantityType(); }, "An interface has to be defined!");
    expectCriticalThrow<std::runtime_error>([&] { cloud.prepareAccess(); }, "An interface has to be defined!");

    // The import treats the cloud as scalar, min/max is (0, 0) and only "Samples" is logged.
    std::vector<unsigned> components;
    cloud.setComponentOneColumnName(QStringLiteral("u"));
    cloud.setComponentTwoColumnName(QStringLiteral("v"));
    cloud.importFromCSV(csv("PositionX;PositionY;PositionZ;u;v\n0;0;0;1;2\n1;0;0;3;4"), nullptr, ';',
        [&](Core::BufferSet::AbstractBuffer*, unsigned k) { components.push_back(k); });
    EXPECT_EQ(components, std::vector<unsigned> { 0 });
    EXPECT_EQ(cloud.getBufferMinMax(QStringLiteral("u")), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(cloud.getScalarAtPos(vec3d(0.0, 0.0, 0.0), 7.0), 7.0) << "no access prepared";
}

TEST_F(PointCloud, ImportPrefixesTheColumnsCallsBackTheComponentsAndWritesTheCache)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    cloud.setQuantityUnit(units::temperature::kelvin());
    std::vector<std::pair<std::string, unsigned>> calls;
    cloud.importFromCSV(csv("PositionX;PositionY;PositionZ;T\n0;0;0;293.15\n1;0;0;303.15"), nullptr, ';',
        [&](Core::BufferSet::AbstractBuffer* column, unsigned k) { calls.emplace_back(column->name(), k); });
    EXPECT_EQ(columns(),
        (std::vector<std::string> {
            "Position", "SmoothingRadius", "User_PositionX", "User_PositionY", "User_PositionZ", "User_T" }));
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, unsigned>> { { "User_T", 0 } }));
    EXPECT_FALSE(cloud.cachePending());
    EXPECT_TRUE(cloud.pointDataOutdated());

    const auto [low, high] = cloud.getBufferMinMax(QStringLiteral("T"));
    EXPECT_NEAR(low, 20.0f, 1e-4f);
    EXPECT_NEAR(high, 30.0f, 1e-4f);
    EXPECT_EQ(cloud.getBufferMinMax(QStringLiteral("missing")), std::make_pair(0.0f, 0.0f));

    const QByteArray cache = readAll(cloud.cacheFilePath());
    ASSERT_GT(cache.size(), 4);
    EXPECT_EQ(cache.left(4), QByteArray("\x34\x00\x00\x00", 4));
    std::istringstream stream(cache.mid(4).toStdString());
    std::vector<std::string> stored;
    Core::BufferSet::getPresentBuffersInStream(stream, &stored);
    EXPECT_EQ(stored, (std::vector<std::string> { "User_PositionX", "User_PositionY", "User_PositionZ", "User_T" }));
    EXPECT_TRUE(QDir(QFileInfo(cloud.cacheFilePath()).path()).entryList(QDir::Files).size() == 1)
        << "no temporary file is left beside the cache";

    // A velocity cloud calls back each of its three components; a scalar one only the first.
    cloud.setQuantityType(TensorFieldEnums::Velocity);
    cloud.setComponentOneColumnName(QStringLiteral("u"));
    cloud.setComponentTwoColumnName(QStringLiteral("v"));
    cloud.setComponentThreeColumnName(QStringLiteral("w"));
    const QString velocities = csv("PositionX;PositionY;PositionZ;u;v;w\n0;0;0;1;2;3", QStringLiteral("v.csv"));
    std::vector<unsigned> components;
    const auto record = [&](Core::BufferSet::AbstractBuffer*, unsigned k) { components.push_back(k); };
    cloud.importFromCSV(velocities, nullptr, ';', record);
    EXPECT_EQ(components, (std::vector<unsigned> { 0, 1, 2 }));
    components.clear();
    cloud.setQuantityType(TensorFieldEnums::HeatFlux);
    cloud.importFromCSV(velocities, nullptr, ';', record);
    EXPECT_EQ(components, (std::vector<unsigned> { 0 }));
}

TEST_F(PointCloud, ImportFailuresSayWhatWentWrongAndLeaveNoHalfImport)
{
    importTemperatures(300.0);
    cloud.prepareAccess();
    const std::vector<std::string> imported = columns();
    const QByteArray cache = readAll(cloud.cacheFilePath());

    const QString missing = dir.filePath(QStringLiteral("missing.csv"));
    for (const QString& path : { missing, QString() }) {
        try {
            cloud.importFromCSV(path, nullptr, ';');
            ADD_FAILURE() << "no error";
        } catch (const Core::FileNotFoundError& error) {
            EXPECT_EQ(std::string(error.what()),
                "Cannot import the PointCloudResource, because the file does not exist: " + path.toStdString());
        }
        EXPECT_EQ(columns(), imported) << "a missing file changes nothing";
        EXPECT_FALSE(cloud.pointDataOutdated());
    }

    const QString headerOnly = csv("PositionX;PositionY;PositionZ;T", QStringLiteral("header.csv"));
    try {
        cloud.importFromCSV(headerOnly, nullptr, ';');
        ADD_FAILURE() << "no error";
    } catch (const Core::InvalidFileError& error) {
        EXPECT_EQ(std::string(error.what()),
            "Could not parse the CSV file properly for the PointCloudResource: " + headerOnly.toStdString());
    }
    // A refused file leaves the cloud of the last import, which still answers.
    const auto unchanged = [&] {
        EXPECT_EQ(columns(), imported);
        EXPECT_EQ(cloud.pointStorage().m_bufferSet.numItems(), 125u);
        EXPECT_EQ(readAll(cloud.cacheFilePath()), cache) << "the cache of the last import stays";
        EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0), 300.0, 1e-3);
    };
    unchanged();

    // An abort keeps the cloud of the last import and its cache, as if the import had not been asked for.
    AbortingProgress abort;
    cloud.importFromCSV(csv(gridCsv("PositionX;PositionY;PositionZ;T", 3, "1"), QStringLiteral("a.csv")), &abort, ';');
    unchanged();
    EXPECT_FALSE(cloud.pointDataOutdated());
    EXPECT_EQ(cloud.separator(), ';');
}

TEST_F(PointCloud, ACellThatHoldsNoTemperatureOrPositionRefusesTheImportAndKeepsTheCloud)
{
    importTemperatures(300.0);
    cloud.prepareAccess();
    const std::vector<std::string> imported = columns();
    const QByteArray cache = readAll(cloud.cacheFilePath());
    // The second point's temperature, then its x: each refuses the table with its place, the last import stays.
    const struct
    {
        const char* temperature;
        const char* x;
        const char* refusal;
    } cases[] = {
        { "", "0.1", "line 3, column 4 (\"T\"): the field is empty, and this table has no value for an empty field." },
        { "nan", "0.1", "line 3, column 4 (\"T\"): \"nan\" is not a number." },
        { "abc", "0.1", "line 3, column 4 (\"T\"): \"abc\" is not a number." },
        { "inf", "0.1", "line 3, column 4 (\"T\"): \"inf\" is not a number." },
        { "1e308", "0.1", "line 3, column 4 (\"T\"): \"1e308\" is out of the range of a single-precision number." },
        { "300", "",
            "line 3, column 1 (\"PositionX\"): the field is empty, and this table has no value for an empty "
            "field." },
        { "300", "-nan", "line 3, column 1 (\"PositionX\"): \"-nan\" is not a number." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        const QString path
            = csv(QByteArray("PositionX;PositionY;PositionZ;T\n0;0;0;300\n") + c.x + ";0;0;" + c.temperature + "\n",
                QStringLiteral("refused.csv"));
        expectCriticalThrow<Core::InvalidFileError>(
            [&] { cloud.importFromCSV(path, nullptr, ';'); }, "The CSV file " + path.toStdString() + ", " + c.refusal);
        EXPECT_EQ(columns(), imported);
        EXPECT_EQ(cloud.pointStorage().m_bufferSet.numItems(), 125u);
        EXPECT_EQ(readAll(cloud.cacheFilePath()), cache);
        EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0), 300.0, 1e-3);
    }

    // Quoted fields are read as CSV quotes them; a line starting with an empty field keeps its columns.
    cloud.importFromCSV(csv("\"PositionX\",\"PositionY\",\"PositionZ\",\"T\"\n\"0\",\"0\",\"0\",\"1.5\"\n"
                            "\"0.1\",\"0\",\"0\",\"2.5\"\n",
                            QStringLiteral("quoted.csv")),
        nullptr, ',');
    cloud.prepareAccess();
    const auto [low, high] = cloud.getBufferMinMax(QStringLiteral("T"));
    EXPECT_NEAR(low, 1.5 - 273.15, 1e-4);
    EXPECT_NEAR(high, 2.5 - 273.15, 1e-4);
    try {
        MessageCapture quiet;
        cloud.importFromCSV(
            csv("PositionX;PositionY;PositionZ;T\n;0;0;300\n", QStringLiteral("lead.csv")), nullptr, ';');
        ADD_FAILURE() << "the empty x was taken";
    } catch (const Core::InvalidFileError& error) {
        EXPECT_NE(
            std::string(error.what()).find("line 2, column 1 (\"PositionX\"): the field is empty"), std::string::npos);
    }
}

TEST_F(PointCloud, APositionColumnMissingFromTheFileFailsTheAccessThatNeedsIt)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    // A damaged header: the first name is no longer PositionX.
    cloud.importFromCSV(csv("Position\xffX;PositionY;PositionZ;T\n0;0;0;300\n"), nullptr, ';');
    expectCriticalThrow<Core::InvalidFileError>([&] { cloud.prepareAccess(); }, "Could not find PositionX!");
    EXPECT_TRUE(cloud.pointDataOutdated());
    EXPECT_EQ(cloud.getScalarAtPos(vec3d(0.0, 0.0, 0.0), -1.0), -1.0);
}

TEST_F(PointCloud, HeadersNamedLikeTheStoragesOwnColumnsAreColumnsOfTheirOwn)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    cloud.importFromCSV(csv("PositionX;PositionY;PositionZ;Position;SmoothingRadius;User_T;T\n"
                            "0;0;0;5;6;7;8\n0.1;0;0;5;6;7;8"),
        nullptr, ';');
    const std::vector<std::string> expected { "Position", "SmoothingRadius", "User_PositionX", "User_PositionY",
        "User_PositionZ", "User_Position", "User_SmoothingRadius", "User_User_T", "User_T" };
    EXPECT_EQ(columns(), expected);
    cloud.prepareAccess();
    // The tree build fills the storage's own smoothing radii and leaves the file's column as it was read.
    ASSERT_NE(cloud.getUserBuffer(QStringLiteral("SmoothingRadius")), nullptr);
    EXPECT_EQ(cloud.getUserBuffer(QStringLiteral("SmoothingRadius"))->typedData()[1], 6.0f);
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.05, 0.0, 0.0), 0.0), 8.0, 1e-4);
    cloud.setComponentOneColumnName(QStringLiteral("User_T"));
    cloud.prepareAccess();
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.05, 0.0, 0.0), 0.0), 7.0, 1e-4);

    // A reopened scene gets the same columns back from the cache.
    CloudScene reopened(dir.path());
    PointCloudResource& again = reopened.create();
    again.setQuantityType(TensorFieldEnums::Temperature);
    again.setComponentOneColumnName(QStringLiteral("T"));
    again.prepareAccess();
    EXPECT_NEAR(again.getScalarAtPos(vec3d(0.05, 0.0, 0.0), 0.0), 8.0, 1e-4);
    EXPECT_NE(again.getUserBuffer(QStringLiteral("User_T")), nullptr);
}

TEST_F(PointCloud, AnUnwritableCacheIsReportedWithItsPathAndKeepsTheLastImport)
{
    const auto importRefused = [&](const QByteArray& content) {
        try {
            cloud.importFromCSV(csv(content, QStringLiteral("refused.csv")), nullptr, ';');
            ADD_FAILURE() << "no error";
        } catch (const Core::InvalidFileError& error) {
            EXPECT_EQ(std::string(error.what()),
                "Unable to write binary point cloud file for the PointCloudResource: "
                    + cloud.cacheFilePath().toStdString() + "!");
        }
    };
    // A folder where the cache file goes cannot be replaced by a file.
    QDir().mkpath(cloud.cacheFilePath());
    cloud.setComponentOneColumnName(QStringLiteral("u"));
    importRefused("PositionX;PositionY;PositionZ;u\n0;0;0;1");
    EXPECT_EQ(columns(), (std::vector<std::string> { "Position", "SmoothingRadius" }));
    EXPECT_TRUE(cloud.cachePending()) << "a cache that comes later is still read";

    // With a cloud imported before, that cloud stays, as its cache does.
    QDir().rmdir(cloud.cacheFilePath());
    importTemperatures(300.0);
    cloud.prepareAccess();
    const QByteArray cache = readAll(cloud.cacheFilePath());
    const QString beside = cloud.cacheFilePath() + QStringLiteral(".saved");
    ASSERT_TRUE(QFile::rename(cloud.cacheFilePath(), beside));
    QDir().mkpath(cloud.cacheFilePath());
    importRefused(gridCsv("PositionX;PositionY;PositionZ;T;extra", 3, "400;1"));
    EXPECT_EQ(columns().back(), "User_T");
    EXPECT_EQ(cloud.pointStorage().m_bufferSet.numItems(), 125u);
    EXPECT_FALSE(cloud.pointDataOutdated());
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0), 300.0, 1e-3);
    EXPECT_EQ(readAll(beside), cache);
}

TEST_F(PointCloud, VelocitiesAreTheWeightedMeanInsideAndTheFallbackOutside)
{
    cloud.setComponentOneColumnName(QStringLiteral("u"));
    cloud.setComponentTwoColumnName(QStringLiteral("v"));
    cloud.setComponentThreeColumnName(QStringLiteral("w"));
    cloud.setQuantityUnit(units::velocity::kilometers_per_hour());
    cloud.importFromCSV(csv(gridCsv("PositionX;PositionY;PositionZ;u;v;w", 5, "36;0;0")), nullptr, ';');
    const vec3d fallback(5.0, 0.0, 0.0);
    EXPECT_EQ(cloud.getVectorAtPos(vec3d(0.2, 0.2, 0.2), fallback), fallback) << "before prepareAccess";
    cloud.prepareAccess();
    EXPECT_FALSE(cloud.pointDataOutdated());
    for (const vec3d& p : { vec3d(0.2, 0.2, 0.2), vec3d(0.15, 0.25, 0.1), vec3d(0.0, 0.0, 0.0) }) {
        const vec3d v = cloud.getVectorAtPos(p, fallback);
        EXPECT_NEAR(v[0], 10.0, 1e-5) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_NEAR(v[1], 0.0, 1e-6);
    }
    EXPECT_EQ(cloud.getVectorAtPos(vec3d(3.0, 0.0, 0.0), fallback), fallback);

    // Moved by 1 m, it answers for its old place until the next prepareAccess.
    cloud.setPosition(vec3d(1.0, 0.0, 0.0));
    EXPECT_NEAR(cloud.getVectorAtPos(vec3d(0.2, 0.2, 0.2), fallback)[0], 10.0, 1e-5);
    cloud.prepareAccess();
    EXPECT_EQ(cloud.getVectorAtPos(vec3d(0.2, 0.2, 0.2), fallback), fallback);
    EXPECT_NEAR(cloud.getVectorAtPos(vec3d(1.2, 0.2, 0.2), fallback)[0], 10.0, 1e-5);

    std::vector<Core::GeometryProvider*> drawables;
    cloud.getDrawables(drawables);
    EXPECT_EQ(drawables.size(), 1u) << "the box is drawn once the tree is built";

    cloud.setComponentThreeColumnName(QStringLiteral("x"));
    expectCriticalThrow<std::runtime_error>([&] { cloud.prepareAccess(); }, "Could not find x!");
    EXPECT_EQ(cloud.getVectorAtPos(vec3d(1.2, 0.2, 0.2), fallback), fallback) << "no columns bound";
}

TEST_F(PointCloud, ExportedTemperaturesAreInCelsiusWithTheFallbackOutside)
{
    importTemperatures(300.0);
    Core::BufferSet particles;
    Core::BufferSet::TypedBufferRef<vec3f> positions;
    Core::BufferSet::TypedBufferRef<float> temperatures;
    particles.addUniqueBuffer<vec3f>("Position", false, &positions);
    particles.addUniqueBuffer<float>("temperature", false, &temperatures, -1.0f);
    particles.resize(3);
    positions[0] = vec3f(0.2f, 0.2f, 0.2f);
    positions[1] = vec3f(0.0f, 0.4f, 0.1f);
    positions[2] = vec3f(0.2f, 0.2f, 5.0f);
    cloud.exportScalarToBuffer(20.0, 3,
        Core::BufferSet::TempTypedBufferRef<const vec3f>(
            static_cast<const Core::BufferSet::AbstractBuffer*>(particles.findBuffer("Position"))),
        temperatures);
    EXPECT_NEAR(temperatures[0], 26.85f, 1e-3f);
    EXPECT_NEAR(temperatures[1], 26.85f, 1e-3f);
    EXPECT_NEAR(temperatures[2], 20.0f, 1e-5f);
}

TEST_F(PointCloud, TheWeightSumFadesTheMeanIntoTheFallback)
{
    // One point: its radius is 2 m (no neighbour), its weight at distance d is (1 - d²/4)³; W = 0.25 at
    // d² = 4 (1 - 0.25^(1/3)), W = 0.5 at d² = 4 (1 - 0.5^(1/3)).
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    cloud.importFromCSV(csv("PositionX;PositionY;PositionZ;T\n0;0;0;10"), nullptr, ';');
    cloud.prepareAccess();
    const auto at = [](double w) { return std::sqrt(4.0 * (1.0 - std::cbrt(w))); };
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(at(0.25), 0.0, 0.0), 2.0), 6.0, 1e-4) << "half mean, half fallback";
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(at(0.25), 0.0, 0.0), 4.0), 7.0, 1e-4);
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.0, at(0.6), 0.0), 2.0), 10.0, 1e-4) << "W > 0.5: the mean alone";
    EXPECT_NEAR(cloud.getScalarAtPos(vec3d(0.0, 0.0, 1.999), 2.0), 2.0, 1e-4) << "W ~ 0: the fallback";
    EXPECT_EQ(cloud.getScalarAtPos(vec3d(0.0, 0.0, 2.5), 2.0), 2.0) << "outside the root box";
}

TEST_F(PointCloud, PositionsInMillimetresAnswerAsInMetres)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    const QByteArray text = "PositionX;PositionY;PositionZ;T\n0;0;0;10\n100;0;0;20\n0;100;0;30\n0;0;100;40\n"
                            "100;100;0;50\n100;0;100;60\n0;100;100;70\n100;100;100;80";
    cloud.setPositionalUnit(units::length::millimeters());
    cloud.importFromCSV(csv(text), nullptr, ';');
    cloud.prepareAccess();
    std::vector<double> millimetres;
    for (double x : { 0.02, 0.05, 0.08 })
        millimetres.push_back(cloud.getScalarAtPos(vec3d(x, 0.04, 0.03), -1.0));

    CloudScene other(dir.filePath(QStringLiteral("metres")));
    PointCloudResource& metres = other.create();
    metres.setQuantityType(TensorFieldEnums::Temperature);
    metres.setComponentOneColumnName(QStringLiteral("T"));
    QByteArray scaled = text;
    scaled.replace("100", "0.1");
    metres.importFromCSV(csv(scaled, QStringLiteral("metres.csv")), nullptr, ';');
    metres.prepareAccess();
    for (std::size_t k = 0; k < millimetres.size(); ++k) {
        const double x = 0.02 + 0.03 * static_cast<double>(k);
        EXPECT_NEAR(metres.getScalarAtPos(vec3d(x, 0.04, 0.03), -1.0), millimetres[k], 1e-4);
        EXPECT_GT(millimetres[k], 10.0);
    }
}

TEST_F(PointCloud, AReopenedSceneReadsTheCacheAtFirstAccess)
{
    importTemperatures(300.0);
    const QString cachePath = cloud.cacheFilePath();
    const QByteArray cache = readAll(cachePath);

    CloudScene reopened(dir.path());
    PointCloudResource& again = reopened.create();
    again.setQuantityType(TensorFieldEnums::Temperature);
    again.setComponentOneColumnName(QStringLiteral("T"));
    again.setQuantityUnit(units::temperature::kelvin());
    ASSERT_EQ(again.cacheFilePath(), cachePath);
    EXPECT_TRUE(again.cachePending());
    EXPECT_EQ(again.pointStorage().m_bufferSet.numItems(), 0u);
    QFile::remove(dir.filePath(QStringLiteral("cloud.csv")));
    again.prepareAccess();
    EXPECT_FALSE(again.cachePending());
    EXPECT_EQ(again.pointStorage().m_bufferSet.numItems(), 125u);
    EXPECT_NEAR(again.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0), 300.0, 1e-3);

    // The legacy column names are taken over only when the cache holds them.
    EXPECT_TRUE(again.handleLegacyColumnNames(QStringLiteral("T"), 0, true));
    EXPECT_TRUE(again.handleLegacyColumnNames(QStringLiteral("u"), 1, false));
    EXPECT_EQ(again.componentTwoColumnName(), QString());
    EXPECT_EQ(again.quantityType(), TensorFieldEnums::Temperature);
    EXPECT_TRUE(again.handleLegacyColumnNames(QStringLiteral("PositionY"), 1, false));
    EXPECT_EQ(again.componentTwoColumnName(), QStringLiteral("PositionY"));
    EXPECT_EQ(again.quantityType(), TensorFieldEnums::Velocity);
    QFile::remove(cachePath);
    EXPECT_FALSE(again.handleLegacyColumnNames(QStringLiteral("T"), 0, true));

    // A cache of another version is not read for names: its bytes are not a stream of ours.
    writeAll(cachePath, QByteArray("\x33\x00\x00\x00", 4) + cache.mid(4));
    {
        MessageCapture capture;
        EXPECT_FALSE(again.handleLegacyColumnNames(QStringLiteral("PositionX"), 2, false));
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("Could not read point cloud file because version does not match!")));
    }
    EXPECT_EQ(again.componentThreeColumnName(), QString());
}

TEST_F(PointCloud, AnotherCacheVersionLeavesTheReadPending)
{
    // A resource that was never imported has no cache file to read. Every access tries again; the missing file
    // is logged at the first.
    cloud.setComponentOneColumnName(QStringLiteral("u"));
    const QString missing
        = QStringLiteral("Unable to load binary point cloud file ") + cloud.cacheFilePath() + QStringLiteral("!");
    for (int access = 0; access < 3; ++access) {
        MessageCapture capture;
        EXPECT_THROW(cloud.prepareAccess(), std::runtime_error);
        EXPECT_EQ(capture.contains(QtCriticalMsg, missing), access == 0) << access;
        EXPECT_TRUE(cloud.cachePending());
    }
    importTemperatures(300.0);
    const QByteArray good = readAll(cloud.cacheFilePath());
    QByteArray cache = good;
    cache[0] = 51;
    const QString otherVersion = QStringLiteral("Could not read point cloud file because version does not match!");
    for (const QByteArray& content : { cache, QByteArray("\x34\x00", 2) }) {
        writeAll(cloud.cacheFilePath(), content);
        CloudScene reopened(dir.path());
        PointCloudResource& again = reopened.create();
        again.setComponentOneColumnName(QStringLiteral("T"));
        again.setQuantityType(TensorFieldEnums::Temperature);
        for (int access = 0; access < 2; ++access) {
            MessageCapture capture;
            EXPECT_THROW(again.prepareAccess(), std::runtime_error);
            EXPECT_EQ(capture.contains(QtCriticalMsg, otherVersion), access == 0) << access;
            EXPECT_TRUE(again.cachePending());
        }
        // Another problem is logged in its turn, and a cache that becomes readable is read at the next access.
        QFile::remove(cloud.cacheFilePath());
        {
            MessageCapture capture;
            EXPECT_THROW(again.prepareAccess(), std::runtime_error);
            EXPECT_TRUE(capture.contains(QtCriticalMsg, missing));
        }
        writeAll(cloud.cacheFilePath(), good);
        again.prepareAccess();
        EXPECT_FALSE(again.cachePending());
        EXPECT_NEAR(again.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0), 300.0, 1e-3) << "kelvin as stored";
    }
}

TEST_F(PointCloud, ACacheCutShortOrWithFlippedBytesIsRefusedAtAccessAndLeavesNothingHalfRead)
{
    importTemperatures(300.0);
    const QByteArray cache = readAll(cloud.cacheFilePath());
    // Each damaged cache is the cache of a cloud of its own, as a reopened scene finds it.
    CloudScene reopened(dir.filePath(QStringLiteral("reopened")));
    int clouds = 0;
    const auto tryAccess = [&](const QByteArray& content) {
        PointCloudResource& again = reopened.create(QStringLiteral("Cloud%1").arg(++clouds));
        QDir().mkpath(QFileInfo(again.cacheFilePath()).path());
        writeAll(again.cacheFilePath(), content);
        again.setQuantityType(TensorFieldEnums::Temperature);
        again.setComponentOneColumnName(QStringLiteral("T"));
        MessageCapture quiet;
        try {
            again.prepareAccess();
            // A flip in the values only: the points are whole.
            EXPECT_EQ(again.pointStorage().m_bufferSet.numItems(), 125u);
            static_cast<void>(again.getScalarAtPos(vec3d(0.2, 0.2, 0.2), 0.0));
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()), "");
            if (again.cachePending()) {
                EXPECT_EQ(again.pointStorage().m_bufferSet.numItems(), 0u) << error.what();
            }
        }
    };
    for (int length = 4; length < cache.size(); length += length < 200 ? 1 : 97) {
        SCOPED_TRACE(length);
        tryAccess(cache.left(length));
        if (HasFailure())
            return;
    }
    for (int at = 4; at < cache.size(); at += at < 200 ? 1 : 61) {
        SCOPED_TRACE(at);
        QByteArray flipped = cache;
        flipped[at] = static_cast<char>(~flipped[at]);
        tryAccess(flipped);
        if (HasFailure())
            return;
    }
    // A cut cache names itself in the error that reaches the caller.
    writeAll(cloud.cacheFilePath(), cache.left(30));
    CloudScene sameFolder(dir.path());
    PointCloudResource& again = sameFolder.create();
    again.setComponentOneColumnName(QStringLiteral("T"));
    MessageCapture capture;
    try {
        again.prepareAccess();
        ADD_FAILURE() << "no error";
    } catch (const Core::InvalidFileError& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("The point cloud file " + cloud.cacheFilePath().toStdString() + " is damaged: ", 0),
            0u)
            << error.what();
    }
}

TEST_F(PointCloud, ACsvCutShortOrWithFlippedBytesNeverCrashes)
{
    cloud.setQuantityType(TensorFieldEnums::Temperature);
    cloud.setComponentOneColumnName(QStringLiteral("T"));
    const QByteArray text = gridCsv("PositionX;PositionY;PositionZ;T", 2, "300");
    const auto tryImport = [&](const QByteArray& content) {
        MessageCapture quiet;
        try {
            cloud.importFromCSV(csv(content, QStringLiteral("damaged.csv")), nullptr, ';');
            cloud.prepareAccess();
            static_cast<void>(cloud.getScalarAtPos(vec3d(0.1, 0.1, 0.1), 0.0));
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()), "");
        }
    };
    for (int length = 0; length <= text.size(); ++length) {
        SCOPED_TRACE(length);
        tryImport(text.left(length));
    }
    const char replacements[] = { '\0', ';', '\n', 'e', '9', '-', '"', '\xff' };
    for (int at = 0; at < text.size(); ++at) {
        SCOPED_TRACE(at);
        QByteArray flipped = text;
        flipped[at] = replacements[static_cast<std::size_t>(at) % sizeof(replacements)];
        tryImport(flipped);
    }
    // Positions too large to place are refused by name.
    cloud.importFromCSV(
        csv("PositionX;PositionY;PositionZ;T\n0;0;0;1\n1e38;-1e38;0;2", QStringLiteral("far.csv")), nullptr, ';');
    MessageCapture capture;
    EXPECT_THROW(cloud.prepareAccess(), Core::InvalidFileError);
    EXPECT_TRUE(cloud.pointDataOutdated());
}

} // namespace
} // namespace Merix::Test
