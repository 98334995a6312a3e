#include "core/fields/vector_field.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/spatial.h"
#include "core/objects/typed_connection_slot.h"
#include "core/parallel/executable_settings.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/obb.h"

#include <QtCore/QDebug>

#include <cmath>
#include <limits>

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

void VectorField::applyClipBox()
{
    const bool transient = isTransient();
    const ExtentPose pose = currentExtentPose();
    setClippedExtentPose(pose);
    if (!pose.object || !pose.active) {
        for (AbstractVectorFieldStorage* storage : { &mutableStorageA(), transient ? &mutableStorageB() : nullptr })
            if (storage) {
                OBB box = storage->clipBox();
                box.setHalfExtents(vec3f::filled(std::numeric_limits<float>::max()));
                storage->setClipBox(box);
            }
        return;
    }
    const Spatial& extent = *pose.object;
    const vec3d centre = localPosition(spatial()->transform().inverted(), extent.storedGlobalPosition());
    const Math::quatd q
        = spatial()->storedGlobalOrientation().normalized().conjugated() * extent.storedGlobalOrientation();
    OBB box;
    box.setCenter(Math::cast<float>(centre));
    // Its columns are the extent object's axes in the field's frame.
    box.setOrientation(Math::MatrixUtils::fromQuaternion(Math::quatf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()))));
    box.setHalfExtents(Math::cast<float>(pose.scale * 0.5));
    mutableStorageA().setClipBox(box);
    if (transient)
        mutableStorageB().setClipBox(box);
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
        applyClipBox();
        const vec3f defaultValue = Math::cast<float>(m_defaultVector);
        mutableStorageA().setDefaultValue(defaultValue);
        mutableStorageA().setConsoleDebug(spatial()->consoleDebug());
        if (isTransient()) {
            mutableStorageB().setDefaultValue(defaultValue);
            mutableStorageB().setConsoleDebug(spatial()->consoleDebug());
            updateTransientInfo();
        }
        const vec3f offset = Math::cast<float>(m_vectorOffset);
        bool changed = false;
        // A grid over the cell limit has been reported by the grid; the storage keeps what the failed build left,
        // unless the host wants the error itself.
        const auto refill = [&](AbstractVectorFieldStorage& storage) {
            try {
                changed = storage.refillGrid(offset, resampleRequested()) || changed;
            } catch (const GridSizeLimitException&) {
                if (ExecutableSettings::Instance()->hostModeFlag)
                    throw;
            }
        };
        refill(mutableStorageA());
        if (isTransient())
            refill(mutableStorageB());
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
    LineGeometry& lines = arrows();
    lines.clear();
    if (!spatial()->isVisible())
        return;
    AbstractVectorFieldStorage& storage = mutableStorageA();
    if (showSamplePoints()) {
        const auto checkValidCount = [&storage] {
            const int held = static_cast<int>(storage.samples().size());
            if (held < storage.validCount()) {
                qCritical() << "The number of valid samples is greater than the actual number of samples!"
                            << storage.validCount() << " vs " << held;
                storage.setValidCount(held);
            }
        };
        checkValidCount();
        // Asked once here, so that a lookup that throws (transient data without a scene) does so outside the
        // parallel range pass.
        if (storage.validCount() > 0)
            getVector(Math::cast<double>(storage.samples().front().first));
        if (automaticRange() && storage.validCount() > 0) {
            const auto [low, high]
                = storage.vectorMinMax([this](int, const vec3f& p) { return getVector(Math::cast<double>(p)); });
            const float lo = std::sqrt(low);
            const float hi = std::sqrt(high);
            if (hi > lo)
                setAutomaticRangeValues(lo, (lo + hi) * 0.5f, hi);
        }
        checkValidCount();
        const double h = storage.minSampleSize();
        for (int i = 0; i < storage.validCount(); ++i) {
            const vec3f p = storage.samples()[static_cast<std::size_t>(i)].first;
            vec3f v = getVector(Math::cast<double>(p));
            const float length = v.length();
            if (m_normalizeArrows && length > 0.0f)
                v = v / length;
            for (int k = 0; k < 3; ++k)
                v[k] = static_cast<float>(static_cast<double>(v[k]) * m_arrowScale);
            const Color32 colour = getColorMapper().interpolateColor(length);
            vec3f tip;
            for (int k = 0; k < 3; ++k)
                tip[k] = p[k] + static_cast<float>(static_cast<double>(v[k]) * (0.5 * h));
            lines.addLine(p, tip, colour, colour);
        }
    }
    lines.setCurrentColor(spatial()->color().asRgbaF());
    // An empty storage has no box to draw.
    if (const AABB box = storage.aabb(); box.isValid())
        lines.addAABB(box);
    spatial()->setDisplayChanged(true);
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
    const double w = blendWeight();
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
