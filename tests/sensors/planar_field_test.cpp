#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/scene_time.h"
#include "core/fields/gravity.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/op_list.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/sensor_plane.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"
#include "core/utility/math/euler.h"
#include "sensors/sensor_test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Merix::Core::Color32;
using Merix::Core::DataFieldWrapper;
using Merix::Core::SensorPlane;
using Merix::Core::TwoDimensionalField;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::SensorScene;
using ReturnType = Merix::Core::Constants::ReturnType;
using Visibility = Merix::Core::Object::ShowColorGradient;

constexpr float kFloatMax = std::numeric_limits<float>::max();

/// A field whose cells the test fills: value i + 10 j in cell (i, j), each cell valid unless listed.
class ValueField : public DataFieldWrapper<float>
{
public:
    explicit ValueField(Merix::Core::PluginFactory* factory = nullptr)
        : DataFieldWrapper<float>(factory)
    { }

    /// prepareUpdate and a new field, then the values and the range from the valid cells, then the image.
    void fill(const std::vector<int>& invalidCells = {})
    {
        prepareUpdate();
        reinitializeField();
        m_minValue = kFloatMax;
        m_maxValue = -kFloatMax;
        for (int j = 0; j < cellsZ(); ++j)
            for (int i = 0; i < cellsX(); ++i) {
                FieldEntry& entry = field()->at(i, j);
                entry.value = static_cast<float>(i + 10 * j);
                entry.valid
                    = std::find(invalidCells.begin(), invalidCells.end(), i + cellsX() * j) == invalidCells.end();
                if (entry.valid) {
                    m_minValue = std::min(m_minValue, entry.value);
                    m_maxValue = std::max(m_maxValue, entry.value);
                }
            }
        recolor();
    }
    void recolor()
    {
        ParallelUtils::OpList<> list(4);
        regenerateImage(&list);
        list.execute();
    }
    /// The value at the world point, or NaN where the field answers false.
    float at(const vec3f& point) const
    {
        float value = std::numeric_limits<float>::quiet_NaN();
        return getValueAt(point, &value) ? value : std::numeric_limits<float>::quiet_NaN();
    }
};

class PlanarFieldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Merix::Core::Manager::PluginTable table;
        fixture.sensors.addFactoriesToMaps(
            table, new Merix::Test::RecordingFactory<ValueField>(QStringLiteral("Value field")));
    }
    SensorPlane* plane(bool initialize = true)
    {
        return fixture.add<SensorPlane>(QStringLiteral("Sensor plane"), QStringLiteral("Plane"), initialize);
    }
    ValueField* valueField(bool initialize = true)
    {
        return fixture.add<ValueField>(QStringLiteral("Value field"), QStringLiteral("Values"), initialize);
    }

    SensorScene fixture;
};

void expectNear(const vec3d& actual, const vec3d& expected, double tolerance = 1e-6)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

TEST_F(PlanarFieldTest, CellCountsFollowTheScaleAtTheNextUpdateAndAnInitialisedFieldSnapsItsScale)
{
    SensorPlane* field = plane(false);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->cellsX(), 5);
    EXPECT_EQ(field->cellSize(), 0.2);
    field->setCellSize(0.3);
    // Not initialised: the scale is kept and the counts wait for the next update.
    EXPECT_EQ(field->scale(), vec3d(1.0, 1.0, 1.0));
    EXPECT_EQ(field->cellsX(), 5);
    field->prepareUpdate();
    EXPECT_EQ(field->cellsX(), 4);
    EXPECT_EQ(field->cellsZ(), 4);
    EXPECT_EQ(field->image().m_Width, 4);
    EXPECT_EQ(field->image().m_Pixels.size(), 16u);

    field->initialize(Merix::Core::Constants::InitMode::New);
    EXPECT_EQ(field->setScale(vec3d(1.0, 1.0, 1.0)), ReturnType::ReturnSuccess);
    EXPECT_DOUBLE_EQ(field->scale()[0], 1.2);
    EXPECT_EQ(field->scale()[1], 1.0);
    EXPECT_DOUBLE_EQ(field->scale()[2], 1.2);
    field->prepareUpdate();
    EXPECT_EQ(field->cellsX(), 4);

    // A whole number of cells stays as it is: 3 * 0.2 is 0.6000000000000001.
    field->setCellSize(0.2);
    const double threeCells = 3 * 0.2;
    field->setScale(vec3d(threeCells, 1.0, 1.0));
    EXPECT_EQ(field->scale()[0], 0.6000000000000001);
    EXPECT_EQ(field->scale()[0], threeCells);
}

TEST_F(PlanarFieldTest, RefusedScalesAndCellSizesChangeNothing)
{
    SensorPlane* field = plane();
    field->prepareLazyAccess();
    ASSERT_FALSE(field->lazyUpdateRequired());
    EXPECT_EQ(field->setScale(vec3d(0.0, 1.0, 1.0)), ReturnType::ReturnFail);
    EXPECT_EQ(field->setScale(vec3d(1.0, 1.0, -1.0)), ReturnType::ReturnFail);
    EXPECT_EQ(field->setScale(vec3d(std::nan(""), 1.0, 1.0)), ReturnType::ReturnFail);
    EXPECT_EQ(field->scale(), vec3d(1.0, 1.0, 1.0));
    for (double size : { 0.0, -1.0, 0.2, std::nan("") })
        field->setCellSize(size);
    EXPECT_EQ(field->cellSize(), 0.2);
    EXPECT_FALSE(field->lazyUpdateRequired());
    // The y scale is not the field's to check; an initialised field hands on 1.
    EXPECT_EQ(field->setScale(vec3d(1.0, 1.0, 1.0)), ReturnType::ReturnNotChanged);
    EXPECT_EQ(field->setScale(vec3d(0.6, 3.0, 1.0)), ReturnType::ReturnSuccess);
    EXPECT_EQ(field->setScale(vec3d(1.0, 0.0, 1.0)), ReturnType::ReturnSuccess);
    EXPECT_EQ(field->scale(), vec3d(1.0, 1.0, 1.0));
    EXPECT_TRUE(field->lazyUpdateRequired());
}

TEST_F(PlanarFieldTest, CellCentresAndPlaneCoordinatesFollowThePlacement)
{
    SensorPlane* field = plane();
    // A new plane lies across the scene's up axis z; these placements start from the unturned plane.
    field->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 0.0));
    field->setCellSize(0.25);
    field->prepareUpdate();
    ASSERT_EQ(field->cellsX(), 4);
    expectNear(field->worldCellCenter(0, 0), vec3d(-0.375, 0.0, -0.375));
    expectNear(field->worldCellCenter(3, 1), vec3d(0.375, 0.0, -0.125));

    field->setPosition(vec3d(1.0, 2.0, 3.0));
    field->alignToGravity(vec3d(0.0, 0.0, -9.81));
    field->setScale(vec3d(2.0, 1.0, 1.0));
    field->updateWorldTransform();
    const vec3f dir1 = Merix::Math::cast<float>(field->globalOrientation().rotatedVector(vec3d(1.0, 0.0, 0.0)));
    const vec3f dir2 = Merix::Math::cast<float>(field->globalOrientation().rotatedVector(vec3d(0.0, 0.0, 1.0)));
    vec3f centre;
    field->computeGlobalPositionFromBarycentricCoordinates(dir1, dir2, 0.5f, 0.5f, centre);
    expectNear(Merix::Math::cast<double>(centre), vec3d(1.0, 2.0, 3.0), 1e-6);
    // A point above the plane projects onto it; the corner u = v = 0 lies at half the scale along -dir1, -dir2.
    float u = -1.0f;
    float v = -1.0f;
    field->computeBarycentricCoordinates(vec3f(1.0f, 2.0f, 3.0f) + 0.7f * field->normal(), dir1, dir2, u, v);
    EXPECT_NEAR(u, 0.5f, 1e-6f);
    EXPECT_NEAR(v, 0.5f, 1e-6f);
    field->computeBarycentricCoordinates(vec3f(1.0f, 2.0f, 3.0f) - 1.0f * dir1 - 0.5f * dir2, dir1, dir2, u, v);
    EXPECT_NEAR(u, 0.0f, 1e-6f);
    EXPECT_NEAR(v, 0.0f, 1e-6f);
}

TEST_F(PlanarFieldTest, TheNormalPointsAgainstGravity)
{
    SensorPlane* field = plane();
    struct Case
    {
        vec3d gravity;
        vec3f normal;
    };
    for (const Case& c : { Case { vec3d(0.0, -9.81, 0.0), vec3f(0.0f, 1.0f, 0.0f) },
             Case { vec3d(0.0, 0.0, -9.81), vec3f(0.0f, 0.0f, 1.0f) },
             Case { vec3d(0.0, 4.0, 0.0), vec3f(0.0f, -1.0f, 0.0f) },
             Case { vec3d(0.0, 0.0, 2.0), vec3f(0.0f, 0.0f, -1.0f) } }) {
        field->alignToGravity(c.gravity);
        const vec3f n = field->normal();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(n[k], c.normal[k], 1e-6f)
                << "gravity " << c.gravity[0] << " " << c.gravity[1] << " " << c.gravity[2];
    }
    field->alignToGravity(vec3d(0.0, -9.81, 0.0));
    const auto q = field->globalOrientation();
    EXPECT_NEAR(q.w(), 1.0, 1e-12);
    // A zero vector changes nothing.
    field->alignToGravity(vec3d(0.0, 0.0, -3.0));
    field->alignToGravity(vec3d(0.0, 0.0, 0.0));
    EXPECT_NEAR(field->normal()[2], 1.0f, 1e-6f);
}

TEST_F(PlanarFieldTest, TheImageOfAFrameIsSavedOnlyWhenAskedAndAFailedWriteIsReported)
{
    SensorPlane* field = plane();
    field->prepareUpdate();
    Merix::Test::setSceneTime(fixture.scene.sceneState(), field->objectFrameMapper().computeFrameTime(12));
    ASSERT_EQ(field->getCurrentObjectFrame(), 12);
    EXPECT_EQ(field->saveFrameData(fixture.scene.sceneState()), ReturnType::ReturnNotChanged);
    QDirIterator none(fixture.temp.path(), { QStringLiteral("*.png") }, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(none.hasNext());

    field->setSaveImage(true);
    EXPECT_EQ(field->saveFrameData(fixture.scene.sceneState()), ReturnType::ReturnSuccess);
    QDirIterator written(fixture.temp.path(), { QStringLiteral("*.png") }, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(written.hasNext());
    const QString path = written.next();
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("000012.png"));
    const Merix::Core::Image image(path.toUtf8());
    EXPECT_EQ(image.m_Width, 5);
    EXPECT_EQ(image.m_Height, 5);
    ASSERT_EQ(image.m_Pixels.size(), 25u);
    EXPECT_EQ(image.m_Pixels[0], Color32(0, 0, 0, 255));

    // The object's folder replaced by a plain file: the image cannot be written, and the pass that saves the frame
    // stops with the image's path.
    const QString folder = QFileInfo(path).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Merix::Test::expectCriticalThrow<Merix::Core::FileIOException>(
        [&] { field->saveFrameData(fixture.scene.sceneState()); },
        QStringLiteral("The image \"%1\" of the sensor \"%2\" could not be written (the message before tells why).")
            .arg(path, field->objectName())
            .toStdString());
}

TEST_F(PlanarFieldTest, TheGradientIsShownByVisibilityAndRange)
{
    ValueField* field = valueField();
    for (Visibility visibility : { Visibility::Never, Visibility::Always, Visibility::Dynamically }) {
        field->setColorGradientVisibility(visibility);
        EXPECT_EQ(field->showColorGradient(), visibility == Visibility::Always);
    }
    field->fill();
    ASSERT_FALSE(field->isEmpty());
    field->setColorGradientVisibility(Visibility::Dynamically);
    EXPECT_TRUE(field->showColorGradient());
    field->setColorGradientVisibility(Visibility::Never);
    EXPECT_FALSE(field->showColorGradient());
}

TEST_F(PlanarFieldTest, NewEntriesAreActiveVisibleAndNotValid)
{
    ValueField* field = valueField();
    EXPECT_TRUE(field->isEmpty());
    EXPECT_EQ(field->field(), nullptr);
    EXPECT_TRUE(std::isnan(field->at(vec3f(0.0f, 0.0f, 0.0f))));
    field->prepareUpdate();
    field->reinitializeField();
    ASSERT_NE(field->field(), nullptr);
    EXPECT_EQ(field->field()->width(), 5);
    for (const auto& entry : field->field()->data()) {
        EXPECT_TRUE(entry.active);
        EXPECT_TRUE(entry.visible);
        EXPECT_FALSE(entry.valid);
        EXPECT_EQ(entry.weight, 0.0f);
    }
    // reset keeps the active flag and clears the rest.
    field->field()->at(1, 0) = { 3.0f, true, false, false, 7.0f };
    ParallelUtils::OpList<> list(3);
    field->Merix::Core::FieldWrapper<float>::reset(&list, 2.5f);
    list.execute();
    const auto& entry = field->field()->at(1, 0);
    EXPECT_EQ(entry.weight, 0.0f);
    EXPECT_FALSE(entry.valid);
    EXPECT_FALSE(entry.active);
    EXPECT_TRUE(entry.visible);
    EXPECT_EQ(entry.value, 2.5f);
}

TEST_F(PlanarFieldTest, TheImageShowsInactiveCellsTransparentHiddenOnesInTheObjectColourAndTheRestByValue)
{
    ValueField* field = valueField();
    field->setColor(Color32(10, 20, 30, 255));
    // Without a valid cell the range stays at the float limits and the image shows only the object colour.
    field->fill({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 });
    EXPECT_EQ(field->minValue(), kFloatMax);
    EXPECT_EQ(field->maxValue(), -kFloatMax);
    EXPECT_TRUE(field->isEmpty());
    EXPECT_EQ(field->minColoringRange(), static_cast<double>(kFloatMax));
    EXPECT_EQ(field->midColoringRange(), 0.0);
    for (const Color32& pixel : field->image().m_Pixels)
        EXPECT_EQ(pixel, Color32(10, 20, 30, 255));

    field->fill();
    EXPECT_EQ(field->minColoringRange(), 0.0);
    EXPECT_EQ(field->midColoringRange(), 22.0);
    EXPECT_EQ(field->maxColoringRange(), 44.0);
    auto& cells = *field->field();
    cells.at(1, 0).active = false;
    cells.at(2, 0).visible = false;
    field->recolor();
    const auto& pixels = field->image().m_Pixels;
    EXPECT_EQ(pixels[0], Color32(0, 0, 255, 255));
    EXPECT_EQ(pixels[1], Color32(0, 0, 0, 0));
    EXPECT_EQ(pixels[2], Color32(10, 20, 30, 255));
    EXPECT_EQ(pixels[24], field->getColorMapper().interpolateColor(44.0));
    EXPECT_EQ(pixels[22], field->getColorMapper().interpolateColor(42.0));
    EXPECT_TRUE(std::isnan(field->at(vec3f(0.0f, 0.0f, -0.45f))));

    // A fixed range keeps the user's keys.
    field->setAutomaticRange(false);
    field->setMaxColoringRange(100.0);
    field->fill();
    EXPECT_EQ(field->maxColoringRange(), 100.0);
}

TEST_F(PlanarFieldTest, ValuesAreAnsweredByTheCellUnderThePointTruncatedTowardZero)
{
    ValueField* field = valueField();
    field->fill();
    struct Case
    {
        vec3f point;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {
             Case { vec3f(-0.45f, 0.0f, -0.45f), 0.0f },
             Case { vec3f(-0.45f, 3.0f, -0.45f), 0.0f },
             Case { vec3f(0.05f, 0.0f, -0.45f), 2.0f },
             Case { vec3f(0.45f, 0.0f, 0.45f), 44.0f },
             Case { vec3f(-0.25f, 0.0f, 0.1f), 31.0f },
             // Just below the lower edges: the first column and row.
             Case { vec3f(-0.51f, 0.0f, -0.51f), 0.0f },
             Case { vec3f(0.5f, 0.0f, 0.0f), nan },
             Case { vec3f(0.0f, 0.0f, 0.75f), nan },
             Case { vec3f(-0.75f, 0.0f, 0.0f), nan },
             // Points that are not finite answer nothing instead of an undefined cell index.
             Case { vec3f(nan, 0.0f, 0.0f), nan },
             Case { vec3f(0.0f, 0.0f, inf), nan },
             Case { vec3f(-inf, 0.0f, 0.0f), nan },
             Case { vec3f(3e38f, 0.0f, -3e38f), nan },
         }) {
        const float value = field->at(c.point);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(value)) << c.point[0] << " " << c.point[2] << " gave " << value;
        else
            EXPECT_EQ(value, c.expected) << c.point[0] << " " << c.point[2];
    }
    field->fill({ 7 });
    EXPECT_TRUE(std::isnan(field->at(vec3f(-0.05f, 0.0f, -0.25f))));
    EXPECT_TRUE(field->cleanData());
    EXPECT_TRUE(std::isnan(field->at(vec3f(-0.45f, 0.0f, -0.45f))));
    const auto pixels = field->image().m_Pixels;
    field->recolor();
    EXPECT_EQ(field->image().m_Pixels, pixels);
}

TEST_F(PlanarFieldTest, TooManyCellsAreRefusedBeforeTheImageOrTheFieldChange)
{
    ValueField* field = valueField();
    field->fill();
    const auto pixels = field->image().m_Pixels;
    const std::string message = "Unable to allocate memory for Values";
    struct Case
    {
        double extent;
        double cellSize;
    };
    // 50000 x 50000 cells; 2^16 x 2^16 cells, whose 32-bit product is 0; a quotient beyond every float.
    for (const Case& c : { Case { 10000.0, 0.2 }, Case { 65536.0, 1.0 }, Case { 1e30, 1e-10 } }) {
        field->setCellSize(c.cellSize);
        field->setScale(vec3d(c.extent, 1.0, c.extent));
        Merix::Test::expectCriticalThrow<std::runtime_error>([field] { field->prepareUpdate(); }, message);
        EXPECT_EQ(field->cellsX(), 5);
        EXPECT_EQ(field->image().m_Pixels, pixels);
        EXPECT_EQ(field->field()->width(), 5);
        EXPECT_EQ(field->field()->at(4, 4).value, 44.0f);
    }
}

TEST_F(PlanarFieldTest, ReinitialisingAFieldOfTooManyCellsKeepsTheOldField)
{
    // A derived class that sized its counts itself still meets the limit in reinitializeField.
    class Oversized : public ValueField
    {
    public:
        void setCounts(int x, int z)
        {
            m_cellsX = x;
            m_cellsZ = z;
        }
    };
    Oversized field;
    field.QObject::setObjectName(QStringLiteral("Big"));
    field.fill();
    field.setCounts(50000, 50000);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&field] { field.reinitializeField(); }, "Unable to allocate memory for Big");
    ASSERT_NE(field.field(), nullptr);
    EXPECT_EQ(field.field()->width(), 5);
    EXPECT_EQ(field.at(vec3f(0.45f, 0.0f, 0.45f)), 44.0f);
}

TEST_F(PlanarFieldTest, ColouringChangesRecolourTheImageAtOnceAndTheRangeIsWritableOnlyWhenNotAutomatic)
{
    ValueField* field = valueField();
    field->fill({ 2 });
    // A value changed behind the image's back shows only once the image is recoloured.
    field->field()->at(0, 0).value = 44.0f;
    const Color32 before = field->image().m_Pixels[0];
    field->setMinColoringRange(field->minColoringRange());
    EXPECT_EQ(field->image().m_Pixels[0], before);
    field->setMinRangeColor(field->minRangeColor());
    EXPECT_EQ(field->image().m_Pixels[0], field->getColorMapper().interpolateColor(44.0));
    EXPECT_NE(field->image().m_Pixels[0], before);
    // The object colour of an initialised field shows at once in the cells without a shown value.
    field->setColor(Color32(1, 2, 3, 255));
    EXPECT_EQ(field->image().m_Pixels[2], Color32(1, 2, 3, 255));

    const auto writable = [field](const char* name) {
        const Merix::Core::PropertyMetaInfo* info = field->propertyMetaInfo(QString::fromLatin1(name));
        return info && info->m_Writable;
    };
    EXPECT_FALSE(writable("minColoringRange"));
    EXPECT_TRUE(writable("cellSize"));
    field->setAutomaticRange(false);
    EXPECT_TRUE(writable("minColoringRange"));
    EXPECT_TRUE(writable("maxColoringRange"));
}

TEST(PlanarFieldScene, AFieldTurnsAgainstTheScenesStaticGravity)
{
    QTemporaryDir temp;
    Merix::Core::SceneHandler handler;
    Merix::Core::Scene* scene
        = handler.newDefaultInitializedScene(Merix::Core::SceneBuilder(), Merix::Core::FilePath(temp.path()));
    auto* field = dynamic_cast<SensorPlane*>(
        handler.managerRoot()->sensorManager()->createObject(QStringLiteral("Sensor plane"), QStringLiteral("Plane")));
    ASSERT_NE(field, nullptr);
    scene->addNodeToMap(field, 0);
    auto* gravity = dynamic_cast<Merix::Core::Gravity*>(scene->findNode(800));
    ASSERT_NE(gravity, nullptr);
    gravity->setGravity(vec3d(0.0, 0.0, -9.81));
    field->alignToDefaultGravity();
    EXPECT_NEAR(field->normal()[2], 1.0f, 1e-6f);
    gravity->setGravity(vec3d(0.0, -9.81, 0.0));
    field->alignToDefaultGravity();
    EXPECT_NEAR(field->normal()[1], 1.0f, 1e-6f);
    scene->removeNodeFromMap(field->uniqueID());
    handler.deleteCurrentScene();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
