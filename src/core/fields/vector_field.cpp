#include "core/fields/vector_field.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/spatial.h"
#include "core/objects/typed_connection_slot.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

VectorField::VectorField(Spatial* owner, const QString& fileFilter)
    : TensorField(owner, fileFilter)
    , m_vectorFieldOutput(owner, owner)
{ }

VectorField::~VectorField() = default;

int VectorField::tensorDim() const
{
    return 3;
}

void VectorField::addProperties()
{
    TensorField::addProperties();
    const QString samplePoints = QStringLiteral("Sample Points");
    addProperty(QStringLiteral("normalizeArrows"), QStringLiteral("normalize arrows"), samplePoints,
        QStringLiteral("When enabled, the vectors shown at the positions of the imported sample points will be "
                       "normalized."),
        false);
    PropertyMetaInfo* info = addProperty(QStringLiteral("arrowScale"), QStringLiteral("arrow scale"), samplePoints,
        QStringLiteral("The vectors displayed are scaled by this factor."), false);
    info->m_Keyable = true;
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Positive));
    addProperty(QStringLiteral("vectorOffset"), QStringLiteral("vector offset"), QStringLiteral("Point cloud import"),
        QStringLiteral("Allows to specify an offset that is added to all vector field samples. This vector is given "
                       "in local coordinates of the field."),
        false);
}

void VectorField::applyOwnerRecordTexts(const Units::Unit& valueUnit, const OwnerRecordTexts& texts)
{
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const auto change = [this](const char* name, const auto& edit) {
        if (PropertyMetaInfo* info = propertyMetaInfo(QString::fromLatin1(name)))
            edit(*info);
    };
    change("tensorFieldPath", [&](PropertyMetaInfo& info) {
        info.m_DisplayName = texts.pathDisplay;
        info.m_Description = texts.pathHelp;
    });
    change("vectorOffset", [&](PropertyMetaInfo& info) {
        info.m_DisplayName = texts.offsetDisplay;
        info.m_Description = texts.offsetHelp;
        info.m_QuantityInfo
            = Properties::QuantityInfo(valueUnit, FloatingPointRange<double>::fromType(RangeType::Unbounded));
    });
    for (const char* name : { "allowedDeviationFactor", "discardingValue" })
        change(name, [&](PropertyMetaInfo& info) {
            info.m_QuantityInfo
                = Properties::QuantityInfo(valueUnit, FloatingPointRange<double>::fromType(RangeType::Positive));
        });
    change("normalizeArrows", [&](PropertyMetaInfo& info) { info.m_Description = texts.normalizeArrowsHelp; });
    change("arrowScale", [&](PropertyMetaInfo& info) { info.m_Description = texts.arrowScaleHelp; });
    change("tensorStorageImplementation", [&](PropertyMetaInfo& info) {
        info.m_DisplayName = texts.storageDisplay;
        info.m_Description = texts.storageHelp;
    });
}

void VectorField::resampleGrid(bool forceResample)
{
    if (forceResample)
        setResampleRequested(true);
    const std::uint64_t cells = static_cast<std::uint64_t>(cellLimit()) * 1000000u;
    mutableStorageA().setCellLimit(cells);
    if (isTransient())
        mutableStorageB().setCellLimit(cells);
    if (!hasNoDataFile()) {
        spatial()->updateWorldTransform();
        const vec3f defaultValue = Math::cast<float>(m_defaultVector);
        mutableStorageA().setDefaultValue(defaultValue);
        mutableStorageA().setConsoleDebug(spatial()->consoleDebug());
        if (isTransient()) {
            mutableStorageB().setDefaultValue(defaultValue);
            mutableStorageB().setConsoleDebug(spatial()->consoleDebug());
            updateTransientInfo();
        }
        const vec3f offset = Math::cast<float>(m_vectorOffset);
        bool changed = mutableStorageA().refillGrid(offset, resampleRequested());
        if (isTransient())
            changed = mutableStorageB().refillGrid(offset, resampleRequested()) || changed;
        if (changed) {
            wasResampled();
            updateTensorFieldDrawable();
            // The owner's box is the data box (its updateAABB writes it).
            spatial()->updateAABB();
            setResampleRequested(false);
            return;
        }
    }
    if (isTransient()) {
        wasResampled();
        updateTensorFieldDrawable();
    }
    setResampleRequested(false);
}

void VectorField::updateTensorFieldDrawable()
{
    // Arrows are drawn at held samples only, and no samples are held yet.
    arrows().clear();
}

void VectorField::setVectorOffset(const vec3d& offset)
{
    if (offset == m_vectorOffset)
        return;
    m_vectorOffset = offset;
    requestResample();
}

void VectorField::setNormalizeArrows(bool normalize)
{
    m_normalizeArrows = normalize;
    updateTensorFieldDrawable();
}

void VectorField::setArrowScale(double scale)
{
    m_arrowScale = scale;
    updateTensorFieldDrawable();
}

void VectorField::setDefaultVector(const vec3d& vector)
{
    m_defaultVector = vector;
    requestResample();
}

vec3f VectorField::blendedVector(const vec3f& localPosition) const
{
    if (!spatial()->scene())
        throwCritical<std::runtime_error>("VectorField: No access to elapsed time!");
    const double t = getApparentElapsedTime();
    const double tA = storageA().sliceTime();
    const double tB = storageB().sliceTime();
    const double w = (t - tA) / (tB - tA);
    const vec3f a = storageA().lookupVector(localPosition);
    const vec3f b = storageB().lookupVector(localPosition);
    vec3f result;
    for (int k = 0; k < 3; ++k)
        result[k] = static_cast<float>(static_cast<double>(a[k]) * (1.0 - w))
            + static_cast<float>(static_cast<double>(b[k]) * w);
    return result;
}

// World-space lookup.

bool VectorField::worldIsInsideAt(
    const Math::matrix44d& worldToField, bool everywhere, const vec3d& worldPosition) const
{
    return everywhere || insideDataBox(localPosition(worldToField, worldPosition));
}

vec3d VectorField::fieldVectorAt(const Math::matrix44d& worldToField, bool everywhere, const vec3d& worldPosition) const
{
    const vec3d l = localPosition(worldToField, worldPosition);
    if (!everywhere && !insideDataBox(l))
        return vec3d(0.0, 0.0, 0.0);
    return Math::cast<double>(getVector(l));
}

vec3f VectorField::worldVectorAt(const Math::matrix44d& worldToField, const vec3d& worldPosition) const
{
    const vec3f v = getVector(localPosition(worldToField, worldPosition));
    const Math::quatd& q = spatial()->storedGlobalOrientation();
    const Math::quatf qf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    return qf.rotatedVector(v);
}

AABB VectorField::dataBox() const
{
    AABB box = storageA().aabb();
    // An invalid second box (no second frame) is left out.
    box.merge(storageB().aabb());
    return box;
}

} // namespace Merix::Core
