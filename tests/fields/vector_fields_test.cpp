// The fields driven by imported vector data: the acceleration field and the air flow without a data file, their
// world-space lookup, setters, signals, property records and the motion names the acceleration field takes over.

#include "common/message_capture.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/tensor_sample_file.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/sph_rigid.h"
#include "core/storage/storage_item.h"
#include "core/units/unit_types.h"
#include "core/utility/math/euler.h"
#include "fields/field_scene_support.h"
#include "solvers/merix_forces_support.h"

#include <gmock/gmock.h>

#include <QtCore/QTemporaryDir>

#include <cmath>
#include <limits>
#include <vector>

namespace VectorFieldsTest {
namespace {

using Merix::Core::AccelerationField;
using Merix::Core::AirFlow;
using Merix::Core::DragForce;
using Merix::Core::PropertyMetaInfo;
using Merix::Core::TensorField;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using ReturnType = Merix::Core::Constants::ReturnType;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<vec3f> kPositions
    = { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.4f, -0.3f, 0.2f), vec3f(-25.0f, 100.0f, 3.0f), vec3f(1e6f, 0.0f, -1e6f) };

/// particleAcceleration of every particle of `liquid`.
std::vector<vec3f> particleAccelerations(Merix::Core::ForceField& field, Merix::Test::ForceLiquid& liquid)
{
    const auto data = field.prepareParticleAccelerationAccess(&liquid);
    std::vector<vec3f> result;
    for (unsigned i = 0; i < liquid.getNumParticles(); ++i)
        result.push_back(field.particleAcceleration(i, data.get()));
    return result;
}

TEST(AccelerationField, WithoutADataFileEveryParticleGetsTheDefaultAndSolidsTheirWeight)
{
    Merix::Test::NeighborPoolScope pool;
    Merix::Test::ForceLiquid liquid;
    liquid.place(kPositions);
    liquid.velocity(1) = vec3f(5.0f, -7.0f, 100.0f);
    AccelerationField field;
    for (const vec3f& a : particleAccelerations(field, liquid))
        EXPECT_EQ(a, vec3f(0.0f, 0.0f, 0.0f));

    Merix::Core::MerixCore::registerCustomQVariantTypes();
    ASSERT_TRUE(field.setProperty("acceleration", QVariant::fromValue(vec3d(0.0, 0.0, -9.81))));
    for (const vec3f& a : particleAccelerations(field, liquid))
        EXPECT_EQ(a, vec3f(0.0f, 0.0f, -9.81f));
    // The velocity takes no part.
    for (const vec3d& velocity : { vec3d(0.0, 0.0, 0.0), vec3d(3.0, -1.0, 2.0), vec3d(kNaN, 1.0, 1.0) })
        EXPECT_EQ(field.acceleration(vec3d(0.1, 0.2, 0.3), velocity), vec3d(0.0, 0.0, static_cast<double>(-9.81f)));

    Merix::Core::SphRigid solid;
    solid.setMass(2.0);
    const Merix::Core::ExternalForces wrench = field.computeRigidForce(&solid);
    EXPECT_EQ(wrench.force, vec3d(0.0, 0.0, -19.62));
    EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
}

TEST(AccelerationField, SettersSignalsAndScale)
{
    // Property writes of vectors need the value types registered.
    Merix::Core::MerixCore::registerCustomQVariantTypes();
    AccelerationField field;
    int changed = 0;
    vec3d last;
    QObject::connect(&field, &AccelerationField::accelerationChanged, [&](const vec3d& a) {
        ++changed;
        last = a;
    });
    int everywhere = 0;
    QObject::connect(&field, &AccelerationField::applyTensorEverywhereChanged, [&] { ++everywhere; });

    field.setDefaultAcceleration(vec3d(1.0, 2.0, 5.0));
    changed = 0;
    field.setProperty("accelerationY", 3.0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(last, vec3d(1.0, 3.0, 5.0));
    EXPECT_EQ(field.defaultVector(), vec3d(1.0, 3.0, 5.0));
    EXPECT_EQ(field.property("accelerationY").toDouble(), 3.0);
    // The names are the field's: the placed object's motion acceleration stays 0.
    EXPECT_EQ(static_cast<Merix::Core::Spatial&>(field).acceleration(), vec3d(0.0, 0.0, 0.0));
    for (const char* component : { "accelerationX", "accelerationY", "accelerationZ" })
        field.setProperty(component, field.property(component));
    EXPECT_EQ(changed, 1) << "an equal component emits nothing";
    // The whole vector is announced and marks a rebuild even when equal.
    field.resampleGrid(false);
    EXPECT_FALSE(field.resampleRequested());
    ASSERT_TRUE(field.setProperty("acceleration", QVariant::fromValue(vec3d(1.0, 3.0, 5.0))));
    EXPECT_EQ(changed, 2);
    EXPECT_TRUE(field.resampleRequested()) << "kept until the field, once initialised, resamples";

    field.setApplyAccelerationEverywhere(true);
    EXPECT_EQ(everywhere, 0);
    field.setApplyAccelerationEverywhere(false);
    field.setApplyAccelerationEverywhere(false);
    EXPECT_EQ(everywhere, 1);

    for (const vec3d& refused :
        { vec3d(1.0, 0.0, 1.0), vec3d(1.0, 1e-16, 1.0), vec3d(1.0, -1.0, 1.0), vec3d(kNaN, 1.0, 1.0) })
        EXPECT_EQ(field.setScale(refused), ReturnType::ReturnNotChanged) << refused[1];
    EXPECT_EQ(field.scale(), vec3d(1.0, 1.0, 1.0));
    EXPECT_EQ(field.setScale(vec3d(2.0, 2.0, 2.0)), ReturnType::ReturnSuccess);
}

struct VectorFieldScene : Merix::Test::FieldScene
{
    const PropertyMetaInfo& record(Merix::Core::Object& object, const char* name)
    {
        const PropertyMetaInfo* info = object.propertyMetaInfo(QString::fromLatin1(name));
        EXPECT_NE(info, nullptr) << name;
        static const PropertyMetaInfo none;
        return info ? *info : none;
    }
};

TEST_F(VectorFieldScene, TurnedFieldAnswersInItsOwnAxesAndTheVisualiserInWorldAxes)
{
    auto* field = create<AccelerationField>("Acceleration Field");
    ASSERT_NE(field, nullptr);
    field->setDefaultAcceleration(vec3d(1.0, 0.0, 0.0));
    field->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 90.0));
    field->setPosition(vec3d(3.0, 0.0, 0.0));
    field->updateWorldTransform();
    EXPECT_FALSE(field->resampleRequested()) << "the initialised field resamples at once";

    const vec3d p(0.5, -2.0, 7.0);
    EXPECT_EQ(field->acceleration(p, vec3d(0.0, 0.0, 0.0)), vec3d(1.0, 0.0, 0.0));
    const vec3f turned = field->worldVector(p);
    EXPECT_NEAR(turned[0], 0.0f, 1e-6f);
    EXPECT_NEAR(turned[1], 1.0f, 1e-6f);
    EXPECT_NEAR(turned[2], 0.0f, 1e-6f);
    EXPECT_TRUE(field->worldIsInside(vec3d(1e9, 0.0, 0.0)));

    // Without data the data box is empty: without the flag nothing is inside and nothing is pushed.
    EXPECT_FALSE(field->aabb().isValid());
    field->setApplyAccelerationEverywhere(false);
    for (const vec3d& q : { vec3d(0.0, 0.0, 0.0), vec3d(3.0, 0.0, 0.0), vec3d(kNaN, 0.0, 0.0) }) {
        EXPECT_EQ(field->acceleration(q, vec3d(0.0, 0.0, 0.0)), vec3d(0.0, 0.0, 0.0));
        EXPECT_FALSE(field->worldIsInside(q));
    }
    std::vector<Merix::Core::GeometryProvider*> drawables;
    field->getDrawables(drawables);
    EXPECT_TRUE(drawables.empty());
}

/// A field whose box stands in for the data box of loaded samples.
struct BoxedField : AccelerationField
{
    void setBox(const Merix::Core::AABB& box) { setAABB(box); }
};

TEST(AccelerationField, TheLookupUsesTheCachedLocalFrameAndTheDataBox)
{
    BoxedField field;
    field.setPosition(vec3d(10.0, 0.0, 0.0));
    field.setScale(vec3d(2.0, 2.0, 2.0));
    field.updateWorldTransform();
    EXPECT_EQ(
        Merix::Core::VectorField::localPosition(field.worldToField(), vec3d(12.0, 4.0, -2.0)), vec3d(1.0, 2.0, -1.0));

    field.setDefaultAcceleration(vec3d(0.0, 0.0, -1.0));
    field.setApplyAccelerationEverywhere(false);
    field.setBox(Merix::Core::AABB(vec3f(-1.0f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 1.0f)));
    struct Case
    {
        vec3d world;
        bool inside;
    };
    // Local (1, 0, -1) lies on a face; (1.0001, 0, 0) just outside.
    for (const Case& c : { Case { vec3d(12.0, 0.0, -2.0), true }, Case { vec3d(12.0002, 0.0, 0.0), false },
             Case { vec3d(10.0, kNaN, 0.0), false } }) {
        EXPECT_EQ(field.worldIsInside(c.world), c.inside) << c.world[0];
        EXPECT_EQ(
            field.acceleration(c.world, vec3d(0.0, 0.0, 0.0)), c.inside ? vec3d(0.0, 0.0, -1.0) : vec3d(0.0, 0.0, 0.0))
            << c.world[0];
    }
    // The particle path answers the same, in single precision.
    Merix::Test::NeighborPoolScope pool;
    Merix::Test::ForceLiquid liquid;
    liquid.place({ vec3f(12.0f, 0.0f, -2.0f), vec3f(12.0002f, 0.0f, 0.0f), vec3f(11.0f, 1.0f, 1.0f) });
    EXPECT_EQ(particleAccelerations(field, liquid),
        (std::vector<vec3f> { vec3f(0.0f, 0.0f, -1.0f), vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, -1.0f) }));
}

TEST_F(VectorFieldScene, AccelerationRecordsAndNames)
{
    auto* field = create<AccelerationField>("Acceleration Field");
    auto* air = create<AirFlow>("Air Flow");
    ASSERT_TRUE(field && air);

    const PropertyMetaInfo& acceleration = record(*field, "acceleration");
    EXPECT_EQ(acceleration.m_DisplayName, QStringLiteral("acceleration"));
    EXPECT_EQ(acceleration.m_Group, QStringLiteral("General"));
    EXPECT_EQ(acceleration.m_Description, QStringLiteral("The default acceleration of the acceleration field."));
    EXPECT_TRUE(acceleration.m_Keyable);
    EXPECT_EQ(acceleration.m_QuantityInfo.unit(),
        Merix::Core::Units::Unit(units::acceleration::meters_per_second_squared {}));
    EXPECT_EQ(acceleration.m_DefaultValue.value<vec3d>(), vec3d(0.0, 0.0, 0.0));

    struct Row
    {
        Merix::Core::Object* object;
        const char* name;
        const char* display;
    };
    for (const Row& r :
        { Row { field, "tensorFieldPath", "acceleration path" }, Row { field, "vectorOffset", "acceleration offset" },
            Row { field, "tensorStorageImplementation", "acceleration storage implementation" },
            Row { field, "allowedDeviationFactor", "maximal deviation" }, Row { field, "cellLimit", "cell limit" },
            Row { air, "tensorFieldPath", "air flow path" }, Row { air, "vectorOffset", "velocity offset" },
            Row { air, "tensorStorageImplementation", "velocity storage implementation" },
            Row { air, "velocity", "air velocity" }, Row { air, "dataStartTime", "start time" } })
        EXPECT_EQ(record(*r.object, r.name).m_DisplayName, QString::fromLatin1(r.display)) << r.name;
    EXPECT_EQ(record(*field, "vectorOffset").m_QuantityInfo.unit(), acceleration.m_QuantityInfo.unit());
    EXPECT_EQ(record(*air, "discardingValue").m_QuantityInfo.unit(),
        Merix::Core::Units::Unit(units::velocity::meters_per_second {}));
    EXPECT_EQ(record(*air, "velocity").m_Description,
        QStringLiteral(
            "Specifies the air field velocity in regions where there are no samples loaded from the air flow file."));
    EXPECT_EQ(air->getTensorFieldFileStorageItem()->filter(),
        QStringLiteral("Merix Tensor File (*.mxairflow | *.jxairflow | *.mxtensor);;Ensight Case File (*.case)"));
    EXPECT_EQ(field->getTensorFieldFileStorageItem()->filter(), TensorField::defaultFileFilter());

    EXPECT_EQ(field->quantityName(), "Acceleration");
    EXPECT_EQ(field->quantityType(), Merix::Core::TensorFieldEnums::Acceleration);
    EXPECT_EQ(field->getColorGradientLabel(), QStringLiteral("Acceleration"));
    EXPECT_EQ(air->quantityName(), "AirFlow");
    EXPECT_EQ(air->quantityType(), Merix::Core::TensorFieldEnums::Velocity);
    EXPECT_EQ(air->getColorGradientLabel(), QStringLiteral("Velocity"));
    EXPECT_EQ(field->tensorDim(), 3);
    EXPECT_NE(field->getSlotMap()->outputs().value(QStringLiteral("VectorField")), nullptr);
    EXPECT_NE(air->getSlotMap()->outputs().value(QStringLiteral("VectorField")), nullptr);
}

TEST_F(VectorFieldScene, StorageDiscardAndRangeSettingsShowTheirRecords)
{
    auto* field = create<AccelerationField>("Acceleration Field");
    ASSERT_NE(field, nullptr);
    const char* gridOnly[] = { "numLodLevels", "cellSize", "cellLimit" };
    for (const char* name : gridOnly)
        EXPECT_FALSE(record(*field, name).m_ShowInPropertyEditor) << name;
    field->setProperty("tensorStorageImplementation", QVariant::fromValue(TensorField::Grid));
    for (const char* name : gridOnly)
        EXPECT_TRUE(record(*field, name).m_ShowInPropertyEditor) << name;
    EXPECT_FALSE(record(*field, "transientFilesPattern").m_ShowInPropertyEditor);

    using Discard = Merix::Core::TrilinearInterpolationGrid::SampleDiscarding;
    struct Row
    {
        Discard mode;
        bool deviation;
        bool discard;
    };
    for (const Row& r : { Row { Discard::FixedValue, false, true }, Row { Discard::StandardDeviation, true, false },
             Row { Discard::None, false, false } }) {
        field->setProperty("discardSamples", QVariant::fromValue(r.mode));
        EXPECT_EQ(field->isPropertyGroupEnabled(QStringLiteral("Deviation Settings")), r.deviation) << r.mode;
        EXPECT_EQ(field->isPropertyGroupEnabled(QStringLiteral("Discard Settings")), r.discard) << r.mode;
    }
    EXPECT_FALSE(field->isPropertyGroupEnabled(QStringLiteral("Transient")));
    EXPECT_FALSE(record(*field, "minColoringRange").m_Writable);
    field->setProperty("automaticRange", false);
    EXPECT_TRUE(record(*field, "maxColoringRange").m_Writable);

    // Equal or too small cell sizes change nothing; a new one marks a rebuild, which the resampling clears.
    EXPECT_EQ(field->cellSize(), 0.05);
    field->setProperty("cellSize", 0.0);
    EXPECT_EQ(field->cellSize(), 0.05);
    field->setProperty("cellSize", 0.1);
    EXPECT_EQ(field->cellSize(), 0.1);
    EXPECT_FALSE(field->resampleRequested());
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(field->setTensorFieldPath(Merix::Core::FilePath(QStringLiteral("/wind.csv/"))),
        ReturnType::ReturnCannotOpenFile);
    EXPECT_THAT(capture.texts(QtCriticalMsg),
        testing::ElementsAre(QStringLiteral(
            "\"AccelerationField_1\" TensorField::setTensorFieldPath: Wrong file ending. File name:  \"/wind.csv\"")));
    EXPECT_TRUE(field->getTensorFieldFileStorageItem()->unspecified());
}

TEST_F(VectorFieldScene, SwitchingThePositionModeKeepsTheAccelerationSettingAndItsKeys)
{
    auto* field = create<AccelerationField>("Acceleration Field");
    ASSERT_NE(field, nullptr);
    Merix::Core::Keyframes* keyframes = Merix::Core::KeyframeManager::getOrCreateKeyframes(field);
    keyframes->getOrCreateKeySequence(field, QStringLiteral("accelerationX"))->createKeyframe(0.0, QVariant(4.0));
    keyframes->getOrCreateKeySequence(field, QStringLiteral("accelerationX"))->createKeyframe(1.0, QVariant(8.0));
    field->setProperty("startVelocity", QVariant::fromValue(vec3d(0.0, 0.0, 0.0)));

    using Mode = Merix::Core::Spatial::PositionControl;
    for (Mode mode : { Mode::acceleration, Mode::velocity, Mode::position, Mode::acceleration }) {
        field->setProperty("positionControlMode", QVariant::fromValue(mode));
        const PropertyMetaInfo& info = record(*field, "acceleration");
        EXPECT_TRUE(info.m_ShowInPropertyEditor) << static_cast<int>(mode);
        EXPECT_TRUE(info.m_Keyable) << static_cast<int>(mode);
        EXPECT_NE(keyframes->getKeySequence(QStringLiteral("accelerationX")), nullptr) << static_cast<int>(mode);
    }
    // In acceleration mode the motion integrates its own acceleration, 0, not the field's keys.
    field->computeTransformFromDerivatives(true);
    const auto velocityX = keyframes->getKeySequence(QStringLiteral("objectVelocityX"));
    ASSERT_NE(velocityX, nullptr);
    EXPECT_EQ(velocityX->interpolateValue(1.0).toDouble(), 0.0);
}

TEST(AirFlow, WithoutADataFileItDragsLikeADragForce)
{
    Merix::Test::NeighborPoolScope pool;
    Merix::Test::ForceLiquid liquid;
    liquid.place(kPositions);
    for (unsigned i = 0; i < kPositions.size(); ++i)
        liquid.velocity(i) = vec3f(static_cast<float>(i), -1.0f, 0.5f * static_cast<float>(i));
    AirFlow air;
    DragForce drag;
    for (DragForce* f : { static_cast<DragForce*>(&air), &drag }) {
        f->setCdCalculation(DragForce::CdCalculation::Constant);
        f->setAlpha(1.0);
        f->setVelocity(vec3d(3.0, 0.0, -1.0));
        f->setPosition(vec3d(0.2, 0.0, 0.0));
        f->updateWorldTransform();
    }
    EXPECT_EQ(air.defaultVector(), vec3d(3.0, 0.0, -1.0));
    const std::vector<vec3f> expected = particleAccelerations(drag, liquid);
    EXPECT_NE(expected[0], vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(particleAccelerations(air, liquid), expected);
    EXPECT_EQ(air.localVelocity(vec3d(1e6, 0.0, 0.0)), vec3f(3.0f, 0.0f, -1.0f));

    // Without the flag the region is the (empty) data box, not the drag force's unit cube.
    int everywhere = 0;
    QObject::connect(&air, &AirFlow::applyTensorEverywhereChanged, [&] { ++everywhere; });
    air.setApplyForceEverywhere(true);
    air.setApplyForceEverywhere(false);
    drag.setApplyForceEverywhere(false);
    EXPECT_EQ(everywhere, 1);
    EXPECT_NE(particleAccelerations(drag, liquid)[0], vec3f(0.0f, 0.0f, 0.0f)) << "inside the unit cube";
    for (const vec3f& a : particleAccelerations(air, liquid))
        EXPECT_EQ(a, vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_FALSE(air.worldIsInside(vec3d(0.2, 0.0, 0.0)));

    Merix::Core::SphRigid solid;
    solid.setMass(2.0);
    const Merix::Core::ExternalForces wrench = air.computeRigidForce(&solid);
    EXPECT_EQ(wrench.force, vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(wrench.torque, vec3d(0.0, 0.0, 0.0));
}

TEST(AirFlow, AnEqualVelocityMarksARebuildWithoutDragSignals)
{
    Merix::Core::MerixCore::registerCustomQVariantTypes();
    AirFlow air;
    int signals = 0;
    QObject::connect(&air, &DragForce::velocityXChanged, [&](float) { ++signals; });
    air.resampleGrid(false);
    EXPECT_FALSE(air.resampleRequested());
    ASSERT_TRUE(air.setProperty("velocity", QVariant::fromValue(vec3d(0.0, 0.0, 0.0))));
    EXPECT_EQ(signals, 0);
    EXPECT_TRUE(air.resampleRequested());
    air.setProperty("velocityY", 4.0);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(air.defaultVector(), vec3d(0.0, 4.0, 0.0));
}

TEST_F(VectorFieldScene, WithADataFileTheStoragesTakeTheVelocityAtOnce)
{
    auto* air = create<AirFlow>("Air Flow");
    ASSERT_NE(air, nullptr);
    // A sample file without samples.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wind.mxairflow"));
    ASSERT_TRUE(Merix::Core::TensorSampleFile::write(
        path, {}, vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f)));
    EXPECT_EQ(air->setTensorFieldPath(Merix::Core::FilePath(path)), ReturnType::ReturnSuccess);
    EXPECT_FALSE(air->getTensorFieldFileStorageItem()->unspecified());
    // Lookups now come from the storages, which answer their default value outside their (empty) data.
    air->setProperty("velocity", QVariant::fromValue(vec3d(1.0, 2.0, 3.0)));
    EXPECT_FALSE(air->resampleRequested());
    EXPECT_EQ(air->storageA().defaultValue(), vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(air->worldVector(vec3d(5.0, 5.0, 5.0)), vec3f(1.0f, 2.0f, 3.0f));
    EXPECT_FALSE(air->aabb().isValid());
}

} // namespace
} // namespace VectorFieldsTest
