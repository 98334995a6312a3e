#include "core/volumes/volume_component.h"

#include "core/geometry/line_geometry.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/node.h"
#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"
#include "core/units/unit.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/volumetric_csg/octree_hermite.h"

#include <QtCore/QDebug>

#include <units.h>

#include <limits>

namespace Merix::Core {

namespace {

const QString kGroup = QStringLiteral("Volume settings");

} // namespace

VolumeComponent::VolumeComponent(VolumeComponentOwner* owner, Object* object)
    : PropertyHolder(object, QString())
    , m_owner(owner)
    , m_pathLines(std::make_unique<LineGeometry>())
    , m_solidSlot(owner->getSpatial(), owner->getSpatial())
    , m_seedPointSlot(owner->getSpatial(), static_cast<SeedPointReceiverInterface*>(this))
    , m_badPointSlot(owner->getSpatial(), this)
    , m_alignmentSlot(owner->getSpatial(), this)
{
    // Built-in slots of the node, so that they are saved, copied and cleared with the node's own.
    Node* node = owner->getSpatial();
    node->addBuiltInSlot(&m_solidSlot);
    node->addBuiltInSlot(&m_seedPointSlot);
}

VolumeComponent::~VolumeComponent() = default;

void VolumeComponent::addProperties()
{
    PropertyMetaInfo* info = addProperty(QStringLiteral("fillType"), QStringLiteral("fill type"), kGroup,
        QStringLiteral("Specifies the method that is used for volume generation."), false);
    if (info)
        info->m_EnumInfo.m_DisplayNames[inflate_surface] = "surface proximity";
    addProperty(QStringLiteral("specifyBorderSize"), QStringLiteral("manual border size"), kGroup,
        QStringLiteral("Enables or disables manual control over the border size which shrinks the volume near "
                       "boundaries."),
        false);
    info = addProperty(QStringLiteral("borderSize"), QStringLiteral("border size"), kGroup,
        QStringLiteral("Defines the size of the border region around the boundary which will be subtracted from the "
                       "volume."),
        false);
    if (info)
        info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::length::meters {}),
            Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Unbounded));
    info = addProperty(QStringLiteral("robustScanConversion"), QStringLiteral("robust scan conversion"), kGroup,
        QStringLiteral("Enable this option for meshes with many holes or intersecting triangles. May result in poor "
                       "performance."),
        false);
    if (info)
        info->m_Visibility = Visibility::Advanced;
    if (m_owner->useVolumeGenerationFrame())
        addProperty(QStringLiteral("volumeGenerationFrame"), QStringLiteral("volume generation frame"), kGroup,
            QStringLiteral("Sets the (view) frame in which the volume is generated."), false);
    enableDisableProperties();
}

void VolumeComponent::addPropertyGroups()
{
    addTopLevelGroup(kGroup, false);
}

void VolumeComponent::setPropertyGroupEnabled(bool enabled)
{
    PropertyHolder::setPropertyGroupEnabled(kGroup, enabled);
}

void VolumeComponent::enableDisableProperties()
{
    Spatial* spatial = m_owner->getSpatial();
    const bool surface = m_fillType == inflate_surface;
    spatial->setShowInPropertyEditor("specifyBorderSize", !surface);
    spatial->setShowInPropertyEditor("borderSize", surface || m_specifyBorderSize);
}

void VolumeComponent::setFillType(const FillType& fillType)
{
    if (fillType == m_fillType)
        return;
    m_fillType = fillType;
    m_changeFlag.setDirty();
    m_owner->notifyFillTypeChanged();
    enableDisableProperties();
}

void VolumeComponent::setBorderSize(double borderSize)
{
    m_borderSize = borderSize;
    updateEpsilonBorderSize();
    m_changeFlag.setDirty();
}

void VolumeComponent::setSpecifyBorderSize(bool specify)
{
    m_specifyBorderSize = specify;
    updateEpsilonBorderSize();
    m_changeFlag.setDirty();
    enableDisableProperties();
}

void VolumeComponent::setRobustScanConversion(bool robust)
{
    m_robustScanConversion = robust;
    m_changeFlag.setDirty();
}

void VolumeComponent::setVolumeGenerationFrame(std::int32_t frame)
{
    m_volumeGenerationFrame = frame;
    m_changeFlag.setDirty();
}

// The default owner.

DefaultVolumeComponentOwnerImpl::DefaultVolumeComponentOwnerImpl() = default;

DefaultVolumeComponentOwnerImpl::~DefaultVolumeComponentOwnerImpl()
{
    m_discretizedVolume.reset();
    delete m_volumeComponent;
}

bool DefaultVolumeComponentOwnerImpl::usesDiscretizedVolume() const
{
    return m_volumeComponent && m_volumeComponent->triangleMeshInputSlot().size() > 0;
}

void DefaultVolumeComponentOwnerImpl::regenerateDiscretizedVolume()
{
    if (!m_volumeComponent)
        return;
    m_discretizedVolume = m_volumeComponent->generateVolume(nullptr, nullptr, nullptr);
    updateVolumeSurfaceMesh();
}

void DefaultVolumeComponentOwnerImpl::updateVolumeSurfaceMesh()
{
    if (m_discretizedVolume) {
        // Plain grid-leaf vertices and no normal grouping: the mesh shows the cells as sampled.
        m_discretizedVolume->m_maxVertexIterations = 0;
        m_discretizedVolume->m_normalGroupingThreshold = std::numeric_limits<float>::lowest();
        m_discretizedVolume->extractMesh_GridNodeDC(Math::vec3f(1.0f, 1.0f, 1.0f), &m_volumeSurfaceMesh);
        m_volumeSurfaceMesh.recomputeNormals();
    } else {
        m_volumeSurfaceMesh.resize(0, 0);
    }
    m_volumeSurfaceMesh.getDirtyFlag().setDirty();
}

} // namespace Merix::Core
