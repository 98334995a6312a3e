#include "core/fields/acceleration_field.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solids/rigid.h"
#include "core/units/unit_types.h"

#include <cmath>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

AccelerationField::AccelerationField(PluginFactory* factory)
    : ForceField(factory)
    , VectorField(this)
    , m_valueUnit(units::acceleration::meters_per_second_squared {})
{
    addBuiltInSlot(&vectorFieldOutputSlot());
    addBuiltInSlot(&extentInputSlot());
    setDefaultAcceleration(vec3d(0.0, 0.0, 0.0));
}

AccelerationField::~AccelerationField()
{
    vectorFieldOutputSlot().deleteAllConnections(true);
    removeBuiltInSlot(&vectorFieldOutputSlot());
    extentInputSlot().deleteAllConnections(true);
    removeBuiltInSlot(&extentInputSlot());
}

Utility::MemoryConsumption AccelerationField::memoryConsumption() const
{
    Utility::MemoryConsumption report = ForceField::memoryConsumption();
    addToMemoryConsumption(report);
    return report;
}

void AccelerationField::addProperties()
{
    ForceField::addProperties();
    VectorField::addProperties();
    // Replaces the placed object's motion record of the same name.
    PropertyMetaInfo* info = ForceField::addProperty(QStringLiteral("acceleration"), QStringLiteral("acceleration"),
        QStringLiteral("General"), QStringLiteral("The default acceleration of the acceleration field."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(
        m_valueUnit, Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
    applyOwnerRecordTexts(m_valueUnit,
        { QStringLiteral("acceleration path"),
            QStringLiteral(
                "Path to the acceleration file. Manually setting this will not generate .mxtensor files. Use "
                "the import dialog."),
            QStringLiteral("acceleration offset"),
            QStringLiteral(
                "Allows to specify an offset that is added to all acceleration samples. This acceleration is "
                "given in local coordinates of the acceleration field."),
            QStringLiteral(
                "When enabled, the accelerations shown at the positions of the imported sample points will be "
                "normalized."),
            QStringLiteral("The accelerations displayed are scaled by this factor."),
            QStringLiteral("acceleration storage implementation"),
            QStringLiteral("Specifies which implementation should be used for storing the acceleration field.") });
    enableDisableProperties();
}

void AccelerationField::addPropertyGroups()
{
    ForceField::addPropertyGroups();
    TensorField::addPropertyGroups();
    enableDisableSubgroups();
}

void AccelerationField::enableDisableProperties()
{
    ForceField::enableDisableProperties();
    TensorField::enableDisableProperties();
}

void AccelerationField::updateProperties()
{
    ForceField::updateProperties();
    TensorField::updateProperties();
}

bool AccelerationField::initInstance(Constants::InitMode mode)
{
    const bool initialized = ForceField::initInstance(mode);
    if (!initialized)
        return initialized;
    updateAABB();
    syncWithWorldTransform();
    resampleGrid(false);
    return initialized;
}

Constants::ReturnType AccelerationField::setScale(const vec3d& scale)
{
    // Written so that NaN is refused as well: the lookup needs an invertible world transform.
    for (int k = 0; k < 3; ++k)
        if (!(std::abs(scale[k]) >= 2.220446049250313e-15) || scale[k] < 0.0)
            return Constants::ReturnType::ReturnNotChanged;
    return ForceField::setScale(scale);
}

bool AccelerationField::updateAABB()
{
    const AABB box = dataBox();
    setAABB(box);
    return box.isValid();
}

void AccelerationField::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (!arrows().isEmpty())
        drawables.push_back(&arrows());
}

void AccelerationField::syncWithWorldTransform()
{
    // Inside updateWorldTransform the update is in progress, so transform() returns the recomputed matrix.
    m_worldToField = transform().inverted();
}

ExternalForces AccelerationField::computeRigidForce(const Rigid* rigid) const
{
    ExternalForces forces;
    forces.force = m_defaultAcceleration * rigid->mass();
    return forces;
}

vec3f AccelerationField::particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* data) const
{
    const vec3d l = localPosition(m_worldToField, Math::cast<double>(data->position(particleIndex)));
    if (!m_applyEverywhere && !insideDataBox(l))
        return vec3f(0.0f, 0.0f, 0.0f);
    // The sample is single precision: widening and narrowing again would give it back unchanged.
    return getVector(l);
}

void AccelerationField::particleAccelerations(
    unsigned first, std::span<vec3f> out, AbstractCachedFluidData* data, RangeWrite mode) const
{
    // Copies: the stores into `out` could otherwise alias the members and force a reload per particle.
    const Math::matrix44d m = m_worldToField;
    const AABB box = aabb();
    const bool everywhere = m_applyEverywhere;
    const vec3f* x = data->positions() + first;
    const vec3f zero(0.0f, 0.0f, 0.0f);
    const std::size_t n = out.size();
    const bool noFile = hasNoDataFile();
    // Without a file every lookup answers the default vector.
    const vec3f v = getVector(vec3d(0.0, 0.0, 0.0));
    withRangeWrite(mode, [&](auto write) {
        if (noFile && everywhere) {
            for (std::size_t k = 0; k < n; ++k)
                write(out[k], v);
        } else if (noFile) {
            // Zero is written outside the box, as the particle path returns it.
            for (std::size_t k = 0; k < n; ++k)
                write(out[k], insideBoxAt(m, box, Math::cast<double>(x[k])) ? v : zero);
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const vec3d l = localPosition(m, Math::cast<double>(x[k]));
                write(out[k], (everywhere || insideBox(box, l)) ? getVector(l) : zero);
            }
        }
    });
}

vec3d AccelerationField::acceleration() const
{
    return m_defaultAcceleration;
}

vec3d AccelerationField::acceleration(const vec3d& position, const vec3d&) const
{
    return fieldVectorAt(m_worldToField, m_applyEverywhere, position);
}

std::string AccelerationField::quantityName() const
{
    return "Acceleration";
}

TensorFieldEnums::QuantityType AccelerationField::quantityType() const
{
    return TensorFieldEnums::Acceleration;
}

QString AccelerationField::getColorGradientLabel() const
{
    return QStringLiteral("Acceleration");
}

Units::Unit AccelerationField::getColorGradientUnit() const
{
    return m_valueUnit;
}

bool AccelerationField::worldIsInside(const vec3d& worldPosition) const
{
    return worldIsInsideAt(m_worldToField, m_applyEverywhere, worldPosition);
}

vec3f AccelerationField::worldVector(const vec3d& worldPosition) const
{
    return worldVectorAt(m_worldToField, worldPosition);
}

void AccelerationField::setApplyAccelerationEverywhere(bool everywhere)
{
    if (everywhere == m_applyEverywhere)
        return;
    m_applyEverywhere = everywhere;
    Q_EMIT applyTensorEverywhereChanged();
}

void AccelerationField::setDefaultAcceleration(const vec3d& acceleration)
{
    m_defaultAcceleration = acceleration;
    setDefaultVector(acceleration);
    Q_EMIT accelerationChanged(m_defaultAcceleration);
}

void AccelerationField::setAccelerationX(double x)
{
    if (x != m_defaultAcceleration[0])
        setDefaultAcceleration(vec3d(x, m_defaultAcceleration[1], m_defaultAcceleration[2]));
}

void AccelerationField::setAccelerationY(double y)
{
    if (y != m_defaultAcceleration[1])
        setDefaultAcceleration(vec3d(m_defaultAcceleration[0], y, m_defaultAcceleration[2]));
}

void AccelerationField::setAccelerationZ(double z)
{
    if (z != m_defaultAcceleration[2])
        setDefaultAcceleration(vec3d(m_defaultAcceleration[0], m_defaultAcceleration[1], z));
}

bool AccelerationField::namesMotionAcceleration() const
{
    return false;
}

} // namespace Merix::Core
