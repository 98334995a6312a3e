#include "core/fields/air_flow.h"

#include "core/objects/property_meta_info.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

AirFlow::AirFlow(PluginFactory* factory)
    : DragForce(factory)
    , VectorField(this,
          QStringLiteral("Merix Tensor File (*.mxairflow | *.jxairflow | *.mxtensor);;Ensight Case File (*.case)"))
    , m_valueUnit(units::velocity::meters_per_second {})
{
    addBuiltInSlot(&vectorFieldOutputSlot());
    addBuiltInSlot(&extentInputSlot());
    // The drag force's unit cube gives way to the data box, also before initialisation.
    AirFlow::updateAABB();
}

AirFlow::~AirFlow()
{
    vectorFieldOutputSlot().deleteAllConnections(true);
    removeBuiltInSlot(&vectorFieldOutputSlot());
    extentInputSlot().deleteAllConnections(true);
    removeBuiltInSlot(&extentInputSlot());
}

Utility::MemoryConsumption AirFlow::memoryConsumption() const
{
    Utility::MemoryConsumption report = DragForce::memoryConsumption();
    addToMemoryConsumption(report);
    return report;
}

void AirFlow::addProperties()
{
    DragForce::addProperties();
    VectorField::addProperties();
    if (PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("velocity")))
        info->m_Description = QStringLiteral(
            "Specifies the air field velocity in regions where there are no samples loaded from the air flow file.");
    applyOwnerRecordTexts(m_valueUnit,
        { QStringLiteral("air flow path"),
            QStringLiteral(
                "Path to the airflow file. Manually setting this will not generate .mxtensor files. Use the import "
                "dialog."),
            QStringLiteral("velocity offset"),
            QStringLiteral("Allows to specify an offset that is added to all air velocity samples. This velocity is "
                           "given in local coordinates of the air flow."),
            QStringLiteral("When enabled, the velocities shown at the positions of the imported sample points will be "
                           "normalized."),
            QStringLiteral("The velocities displayed are scaled by this factor."),
            QStringLiteral("velocity storage implementation"),
            QStringLiteral("Specifies which implementation should be used for storing the velocity field.") });
    enableDisableProperties();
}

void AirFlow::addPropertyGroups()
{
    DragForce::addPropertyGroups();
    TensorField::addPropertyGroups();
    enableDisableSubgroups();
}

void AirFlow::enableDisableProperties()
{
    DragForce::enableDisableProperties();
    TensorField::enableDisableProperties();
}

void AirFlow::enableDisableSubgroups()
{
    DragForce::enableDisableSubgroups();
    TensorField::enableDisableSubgroups();
}

void AirFlow::updateProperties()
{
    DragForce::updateProperties();
    TensorField::updateProperties();
}

bool AirFlow::initInstance(Constants::InitMode mode)
{
    const bool initialized = DragForce::initInstance(mode);
    if (initialized)
        resampleGrid(false);
    return initialized;
}

bool AirFlow::updateAABB()
{
    const AABB box = dataBox();
    setAABB(box);
    return box.isValid();
}

void AirFlow::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (!arrows().isEmpty())
        drawables.push_back(&arrows());
}

void AirFlow::setVelocity(const vec3d& velocity)
{
    DragForce::setVelocity(velocity);
    setDefaultVector(DragForce::velocity());
}

void AirFlow::setApplyForceEverywhere(bool everywhere)
{
    if (everywhere == applyForceEverywhere())
        return;
    DragForce::setApplyForceEverywhere(everywhere);
    Q_EMIT applyTensorEverywhereChanged();
}

vec3f AirFlow::localVelocity(const vec3d& localPosition) const
{
    return getVector(localPosition);
}

std::string AirFlow::quantityName() const
{
    return "AirFlow";
}

TensorFieldEnums::QuantityType AirFlow::quantityType() const
{
    return TensorFieldEnums::Velocity;
}

QString AirFlow::getColorGradientLabel() const
{
    return QStringLiteral("Velocity");
}

Units::Unit AirFlow::getColorGradientUnit() const
{
    return m_valueUnit;
}

bool AirFlow::worldIsInside(const vec3d& worldPosition) const
{
    return worldIsInsideAt(worldToLocal(), applyForceEverywhere(), worldPosition);
}

vec3f AirFlow::worldVector(const vec3d& worldPosition) const
{
    return worldVectorAt(worldToLocal(), worldPosition);
}

} // namespace Merix::Core
