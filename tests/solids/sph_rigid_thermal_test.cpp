// The thermal boundary of a solid: its type and columns, the predicates of heat exchange, the import from a
// point cloud and the static thermal boundary file that keeps imported values across resamplings.

#include "common/message_capture.h"
#include "core/fields/point_cloud_resource.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/solvers/merix_solver.h"
#include "fields/test_tensor_field.h"
#include "solids/sampling_cache_test_support.h"

#include <gtest/gtest.h>

#include <units.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <stdexcept>
#include <string>

using namespace Merix::Core;
using namespace Merix::Test;

namespace SphRigidThermalTest {

namespace {

using Type = ThermoEnums::ThermodynamicSystemType;

BufferSet::TypedBuffer<float>* column(RigidParticleSubsampling& cell, const char* name)
{
    return cell.particleSet().getTypedBuffer<float>(name, true);
}

bool enabled(RigidParticleSubsampling& cell, const char* name)
{
    return column(cell, name) && column(cell, name)->isEnabled();
}

/// The what() of the std::runtime_error `call` throws; empty when it throws none.
template <class Call>
std::string runtimeError(const Call& call)
{
    MessageCapture quiet;
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

/// A temperature cloud of the scene over the half x < 0 of the space around the cube: points 0.05 apart at 80 °C,
/// given in kelvin.
PointCloudResource& temperatureCloud(CacheScene& scene, const QString& csvPath)
{
    QByteArray text = "PositionX;PositionY;PositionZ;T";
    for (int i = -12; i <= 0; ++i)
        for (int j = -12; j <= 12; ++j)
            for (int k = -12; k <= 12; ++k)
                text += "\n" + QByteArray::number(0.05 * i) + ";" + QByteArray::number(0.05 * j) + ";"
                    + QByteArray::number(0.05 * k) + ";353.15";
    QFile file(csvPath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    auto* cloud = dynamic_cast<PointCloudResource*>(scene.managed.scene.createObject(
        QStringLiteral("Point cloud resource"), QStringLiteral("Cloud"), Constants::InitMode::New, 0));
    EXPECT_NE(cloud, nullptr);
    cloud->setQuantityType(TensorFieldEnums::Temperature);
    cloud->setComponentOneColumnName(QStringLiteral("T"));
    cloud->setQuantityUnit(units::temperature::kelvin());
    cloud->importFromCSV(csvPath, nullptr, ';');
    return *cloud;
}

} // namespace

TEST(SolidThermalBoundary, TheColumnsAreMadeOffWithTheStaticFlagsAndFollowTheType)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 0.5);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    RigidParticleSubsampling& cell = scene.cell(0);
    for (const char* name : { "temperature", "Heat flux" }) {
        SCOPED_TRACE(name);
        ASSERT_NE(column(cell, name), nullptr);
        EXPECT_FALSE(column(cell, name)->isEnabled());
        EXPECT_EQ(column(cell, name)->flags() & (8u | 16u | 128u), 8u | 128u);
    }

    struct Step
    {
        Type type;
        Type stored;
        bool temperature;
        bool heatFlux;
        int normalUsers;
    };
    const Step steps[] = {
        { Type::ConstantHeatflux, Type::ConstantHeatflux, false, true, 1 },
        { Type::Isolated, Type::ConstantHeatflux, false, true, 1 },
        { Type::ConstantTemperature, Type::ConstantTemperature, true, false, 0 },
        { Type::Closed, Type::ConstantTemperature, true, false, 0 },
        { Type::None, Type::None, false, false, 0 },
    };
    scene.solid.setTemperature(40.0);
    for (const Step& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.type));
        MessageCapture capture;
        scene.solid.setThermodynamicSystemType(step.type);
        EXPECT_EQ(scene.solid.thermodynamicSystemType(), step.stored);
        EXPECT_EQ(enabled(cell, "temperature"), step.temperature);
        EXPECT_EQ(enabled(cell, "Heat flux"), step.heatFlux);
        EXPECT_EQ(scene.solid.particleNormalUserCount(), step.normalUsers);
        const bool refused = step.type != step.stored;
        EXPECT_EQ(capture.texts(QtCriticalMsg).size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_TRUE(capture.contains(QtCriticalMsg,
                QStringLiteral("For solid objects system type ")
                    + QString::fromLatin1(step.type == Type::Isolated ? "Isolated" : "Closed")
                    + QStringLiteral(" is currently not supported. Choose 'constant temperature', 'constant heat "
                                     "flux' or 'none'.")));
        }
        if (step.temperature) {
            EXPECT_EQ(column(cell, "temperature")->typedData()[0], 40.0f) << "a newly enabled column is uniform";
        }
    }

    // A new uniform value replaces every value and becomes the default of new particles.
    scene.solid.setThermodynamicSystemType(Type::ConstantTemperature);
    column(cell, "temperature")->typedData()[1] = 99.0f;
    scene.solid.setTemperature(12.0);
    EXPECT_EQ(column(cell, "temperature")->typedData()[1], 12.0f);
    EXPECT_EQ(column(cell, "temperature")->defaultValue(), 12.0f);
}

TEST(SolidThermalBoundary, TheTypeColouringUsesTheEnabledColumnAndItsRange)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 0.5);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    RigidParticleSubsampling& cell = scene.cell(0);
    ASSERT_GE(cell.getNumParticles(), 2u);
    struct Row
    {
        Type type;
        const char* column;
        QString label;
    };
    for (const Row& row : { Row { Type::ConstantTemperature, "temperature", QStringLiteral("Temperature") },
             Row { Type::ConstantHeatflux, "Heat flux", QStringLiteral("Heat flux") } }) {
        SCOPED_TRACE(row.column);
        scene.solid.setThermodynamicSystemType(row.type);
        float* values = column(cell, row.column)->typedData();
        for (std::size_t i = 0; i < cell.getNumParticles(); ++i)
            values[i] = i == 0 ? -3.0f : 7.0f;
        scene.solid.thermoSolver()->colorizeThermalBoundaryTypeBased();
        EXPECT_EQ(scene.solid.getColorGradientLabel(), row.label);
        const ColorMapper& mapper = scene.solid.getColorMapper();
        EXPECT_EQ(mapper.m_keys.front().m_value, -3.0);
        EXPECT_EQ(mapper.m_keys.back().m_value, 7.0);
        const Color32* colors = cell.particleSet().getTypedBuffer<Color32>("Color")->typedData();
        EXPECT_EQ(colors[0], mapper.interpolateColor(-3.0));
        EXPECT_EQ(colors[1], mapper.interpolateColor(7.0));
    }
}

TEST(SolidThermalBoundary, HeatExchangeNeedsAnActiveSolidAndASolverThatTakesPart)
{
    CubeSolid solid;
    MerixSolver liquid(nullptr);
    liquid.setThermodynamicSystemType(Type::Closed);
    EXPECT_FALSE(solid.thermallyInteracting(&liquid)) << "no thermal boundary";
    solid.setThermodynamicSystemType(Type::ConstantTemperature);
    EXPECT_TRUE(solid.thermodynamicsActive());
    EXPECT_TRUE(solid.thermallyInteracting(&liquid));
    liquid.setThermodynamicSystemType(Type::None);
    EXPECT_FALSE(solid.thermallyInteracting(&liquid)) << "the solver takes no part";
    solid.setBehavior(Node::NodeState::cache);
    EXPECT_FALSE(solid.thermodynamicsActive());
    solid.setBehavior(Node::NodeState::active);
    solid.setUseAsVirtualFluidParticles(true);
    EXPECT_FALSE(solid.thermodynamicsActive());
}

TEST(SolidThermalBoundary, ConnectedFieldsMakeTheConditionNonuniformByTheirQuantity)
{
    CubeSolid solid;
    EXPECT_FALSE(solid.nonuniformThermalBoundaryCondition());
    TestTensorField velocity(TensorFieldEnums::Velocity);
    ConnectionSlotInterface::connect_throw(&velocity.output(), &solid.tensorFieldInputSlot());
    EXPECT_TRUE(solid.nonuniformThermalBoundaryCondition());
    EXPECT_FALSE(solid.nonuniformThermalBoundaryCondition(TensorFieldEnums::Temperature));
    EXPECT_TRUE(solid.nonuniformThermalBoundaryCondition(TensorFieldEnums::Velocity));
}

TEST(SolidThermalBoundary, AnImportNeedsAQuantityAPointCloudOfItAndAnEnabledColumn)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), false, 0.5);
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    SphRigid& solid = scene.solid;
    const auto import = [&] { solid.importTensorFields(); };
    EXPECT_EQ(runtimeError(import), "No valid quantity type found for the point cloud connected to object Cube");

    solid.setThermodynamicSystemType(Type::ConstantTemperature);
    EXPECT_EQ(runtimeError(import), "No valid point cloud connected to object Cube") << "nothing connected";
    TestTensorField notACloud(TensorFieldEnums::Temperature);
    ConnectionSlotInterface::connect_throw(&notACloud.output(), &solid.tensorFieldInputSlot());
    EXPECT_EQ(runtimeError(import), "No valid point cloud connected to object Cube") << "a field, not a point cloud";
    ConnectionSlotInterface::disconnect(&notACloud.output(), &solid.tensorFieldInputSlot());

    PointCloudResource& cloud = temperatureCloud(scene, folder.filePath(QStringLiteral("cloud.csv")));
    ConnectionSlotInterface::connect_throw(&cloud.tensorFieldOutputSlot(), &solid.tensorFieldInputSlot());
    RigidParticleSubsampling& cell = scene.cell(0);
    cell.particleSet().setBufferEnabled(column(cell, "temperature"), false);
    EXPECT_EQ(runtimeError(import), "Enable thermodynamics for object Cube before applying a thermal quantity.");

    // The cloud covers the half x < 0 at 80 °C (in kelvin): particles well inside it take 80 °C, those beyond
    // the reach of its points the solid's uniform 31.5 °C.
    cell.particleSet().setBufferEnabled(column(cell, "temperature"), true);
    solid.setTemperature(31.5);
    column(cell, "temperature")->typedData()[0] = -5.0f;
    EXPECT_EQ(runtimeError(import), "");
    const Merix::Math::vec3f* positions
        = cell.particleSet().getTypedBuffer<Merix::Math::vec3f>("Position")->typedData();
    std::size_t inside = 0, outside = 0;
    for (std::size_t i = 0; i < cell.getNumParticles(); ++i) {
        const float t = column(cell, "temperature")->typedData()[i];
        if (positions[i][0] < -0.12f) {
            ASSERT_NEAR(t, 80.0f, 1e-3f) << i;
            ++inside;
        } else if (positions[i][0] > 0.12f) {
            ASSERT_NEAR(t, 31.5f, 1e-4f) << i;
            ++outside;
        } else {
            ASSERT_TRUE(t >= 31.5f - 1e-4f && t <= 80.0f + 1e-3f) << i << " " << t;
        }
    }
    EXPECT_GT(inside, 0u);
    EXPECT_GT(outside, 0u);

    // A damaged cloud reaches the caller with its reason, and the particles keep their values.
    cloud.setComponentOneColumnName(QStringLiteral("missing"));
    EXPECT_EQ(runtimeError(import), "Could not find missing!");
}

TEST(SolidThermalBoundary, TheStaticFileKeepsImportedValuesAcrossAResamplingWhileCachingIsOn)
{
    for (const bool caching : { true, false }) {
        SCOPED_TRACE(caching);
        QTemporaryDir folder;
        CacheScene scene(folder.path(), false, 0.5);
        SphRigid& solid = scene.solid;
        solid.setCacheData(caching);
        solid.setThermodynamicSystemType(Type::ConstantTemperature);
        ASSERT_TRUE(solid.regenerateParticles(false));
        PointCloudResource& cloud = temperatureCloud(scene, folder.filePath(QStringLiteral("cloud.csv")));
        ConnectionSlotInterface::connect_throw(&cloud.tensorFieldOutputSlot(), &solid.tensorFieldInputSlot());
        solid.importTensorFields();
        const QString staticFile = QString::fromStdString(solid.getStaticBuffersFileName());
        EXPECT_EQ(QFileInfo::exists(staticFile), caching);

        // Values that differ per particle, as a point cloud with data gives them, kept as static data.
        RigidParticleSubsampling& cell = scene.cell(0);
        const auto expected = [&](std::size_t i) {
            const unsigned int id = cell.particleSet().getTypedBuffer<unsigned int>("ID")->typedData()[i];
            return 50.0f + static_cast<float>(id);
        };
        for (std::size_t i = 0; i < cell.getNumParticles(); ++i)
            column(cell, "temperature")->typedData()[i] = expected(i);
        solid.saveStaticThermalBoundary();

        solid.setDirtyParticleSampling(true);
        MessageCapture quiet;
        ASSERT_TRUE(solid.regenerateParticles(false));
        std::size_t restored = 0;
        for (std::size_t i = 0; i < cell.getNumParticles(); ++i)
            restored += column(cell, "temperature")->typedData()[i] == expected(i) ? 1 : 0;
        EXPECT_EQ(restored, caching ? cell.getNumParticles() : 0u);
    }
}

TEST(SolidThermalBoundary, TheStaticFileIsWrittenOnlyWhenEveryConditionHolds)
{
    enum Broken { None, TypeNone, NoField, DirtySampling, Inactive, NoCaching };
    for (const Broken broken : { None, TypeNone, NoField, DirtySampling, Inactive, NoCaching }) {
        SCOPED_TRACE(static_cast<int>(broken));
        QTemporaryDir folder;
        CacheScene scene(folder.path(), false, 0.5);
        SphRigid& solid = scene.solid;
        solid.setThermodynamicSystemType(broken == TypeNone ? Type::None : Type::ConstantHeatflux);
        ASSERT_TRUE(solid.regenerateParticles(false));
        PointCloudResource cloud(nullptr);
        cloud.setQuantityType(TensorFieldEnums::HeatFlux);
        if (broken != NoField)
            ConnectionSlotInterface::connect_throw(&cloud.tensorFieldOutputSlot(), &solid.tensorFieldInputSlot());
        if (broken == DirtySampling)
            solid.setDirtyParticleSampling(true);
        if (broken == Inactive)
            solid.setBehavior(Node::NodeState::inactive);
        if (broken == NoCaching)
            solid.setCacheData(false);
        solid.saveStaticThermalBoundary();
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(solid.getStaticBuffersFileName())), broken == None);
    }
}

TEST(SolidThermalBoundary, AFallbackStoppedByACellWithoutTemperaturesClearsEveryFrameMark)
{
    QTemporaryDir folder;
    CacheScene scene(folder.path(), true, 6.6);
    ASSERT_TRUE(scene.solid.usesLazySampling());
    ASSERT_TRUE(scene.solid.regenerateParticles(false));
    ASSERT_GE(scene.base().numSubsamplings(), 2u);
    RigidParticleSubsampling& first = scene.generateCell(0);
    RigidParticleSubsampling& second = scene.generateCell(1);
    second.particleSet().removeBuffer(second.particleSet().findBuffer("temperature"));

    MessageCapture capture;
    EXPECT_THROW(scene.solid.loadStaticThermalBoundary(), std::invalid_argument);
    EXPECT_EQ(column(first, "temperature")->flags() & RigidParticleSubsampling::kFlagFrameExtension, 0u)
        << "a frame mark left behind would write the temperatures into every later frame file";
}

} // namespace SphRigidThermalTest
