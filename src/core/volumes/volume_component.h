#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/connections.h"
#include "core/objects/property_holder.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/volumes/seed_point_receiver_interface.h"

#include <QtCore/QObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class AABB;
class LineGeometry;
class Object;
class OctreeHermite;
class Spatial;
class SphRigid;
class VolumeComponentOwner;

/// The volume settings of a scene object and the closed volume they describe: the object's own box, carved
/// by connected solids, flooded from seed points or reduced to a shell around solid surfaces, sampled into
/// a Hermite octree in the owner's unscaled local frame. The settings are properties of the owner (no
/// prefix); the owner declares them on its class and forwards reads and writes here.
///
/// The component registers its solid and seed-point inputs on its owner's node; an owner that offers the
/// bad-point and alignment inputs registers those itself.
class VolumeComponent : public PropertyHolder, public SeedPointReceiverInterface
{
    Q_GADGET

public:
    /// Which volume is generated. Key names are stored in scene files.
    enum FillType : std::int32_t {
        all = 0,
        inside = 1,
        outside = 2,
        seedpoint = 3,
        inflate_surface = 4,
    };
    Q_ENUM(FillType)

    /// `owner` is the owner's answering interface, `object` the object that carries the properties. The
    /// solid and seed-point inputs go into the slot list and map of `owner->getSpatial()`.
    VolumeComponent(VolumeComponentOwner* owner, Object* object);
    /// Disconnects the alignment, bad-point, seed-point and solid inputs, in that order.
    ~VolumeComponent() override;

    /// Registers fillType, specifyBorderSize, borderSize, robustScanConversion and, when the owner uses it,
    /// volumeGenerationFrame in the group "Volume settings".
    void addProperties() override;
    using PropertyHolder::addPropertyGroups;
    /// "Volume settings" as a collapsed top-level group.
    void addPropertyGroups() override;
    /// specifyBorderSize is shown unless the fill type is inflate_surface; borderSize when it is, or when the
    /// border is specified by hand.
    void enableDisableProperties() override;
    using PropertyHolder::setPropertyGroupEnabled;
    /// Enables or disables the whole group "Volume settings" on the owner object.
    void setPropertyGroupEnabled(bool enabled);

    FillType fillType() const { return m_fillType; }
    /// A different value marks the change flag and tells the owner; the border values are left for the next
    /// generation to recompute.
    void setFillType(const FillType& fillType);
    double borderSize() const { return m_borderSize; }
    void setBorderSize(double borderSize);
    bool specifyBorderSize() const { return m_specifyBorderSize; }
    void setSpecifyBorderSize(bool specify);
    bool robustScanConversion() const { return m_robustScanConversion; }
    void setRobustScanConversion(bool robust);
    std::int32_t volumeGenerationFrame() const { return m_volumeGenerationFrame; }
    void setVolumeGenerationFrame(std::int32_t frame);

    /// The border actually used and the same pulled towards zero by a small epsilon (see the definition).
    void updateEpsilonBorderSize();
    double effectiveBorderSize() const { return m_effectiveBorderSize; }
    float epsilonBorderSize() const { return m_epsilonBorderSize; }

    /// The connected solids whose world box overlaps the owner's (touching counts), in connection order.
    std::vector<SphRigid*> getRigidsInSourceArea() const;
    /// The owner's local-to-world matrix without its scale: translation · rotation · pivot translation.
    Math::matrix44d computeToWorldSpaceMatrix() const;

    /// Generates the volume in the owner's local frame at the volume generation frame (when the owner uses
    /// it); the scene time and the evaluated properties are restored on every exit. Each output that is not
    /// null receives the world-to-local matrix, the local-to-world matrix and the sampling box.
    std::shared_ptr<OctreeHermite> generateVolume(
        Math::matrix44d* worldToLocal, Math::matrix44d* localToWorld, AABB* samplingBox);
    /// Builds and samples the solid volumes for the given boxes; `levels` is the octree's level count.
    /// Seed-point filling records the flood path to a bad point in the path lines.
    std::shared_ptr<OctreeHermite> generateVolume(const AABB& objectBox, const AABB& samplingBox, const AABB& octreeBox,
        int levels, const Math::matrix44d& worldToLocal);
    /// Cuts the sampled box octree by the connected solids, in place, for inside, outside and
    /// inflate_surface; other fill types leave it as it is.
    void adaptOctree(const std::shared_ptr<OctreeHermite>& octree, const AABB& octreeBox, int levels,
        const Math::matrix44d& worldToLocal) const;

    VolumeComponentOwner* owner() const { return m_owner; }
    TriangleMeshSlot::Input& triangleMeshInputSlot() { return m_solidSlot; }
    SeedPointSlot::Input& seedPointInputSlot() { return m_seedPointSlot; }
    BadPointSlot::Input& badPointInputSlot() { return m_badPointSlot; }
    AlignmentSlot::Input& alignmentInputSlot() { return m_alignmentSlot; }
    /// The white polyline of the flood path to the bad point of the last seed-point generation.
    LineGeometry& pathLines() { return *m_pathLines; }
    /// Marked by every setter; owners observe it to know that their volume is stale.
    DirtyFlag& changeFlag() { return m_changeFlag; }

private:
    /// The small distance by which borders and boxes are widened: 1e-6, or 0.01 cells + 1e-6 for seed points.
    float borderEpsilon() const;

    FillType m_fillType = seedpoint;
    bool m_robustScanConversion = false;
    double m_borderSize = 0.0;
    double m_effectiveBorderSize = 0.0;
    float m_epsilonBorderSize = 0.0f;
    bool m_specifyBorderSize = false;
    std::int32_t m_volumeGenerationFrame = 0;
    VolumeComponentOwner* m_owner;
    std::unique_ptr<LineGeometry> m_pathLines;
    // Destroyed in reverse order: alignment first, solids last.
    TriangleMeshSlot::Input m_solidSlot;
    SeedPointSlot::Input m_seedPointSlot;
    BadPointSlot::Input m_badPointSlot;
    AlignmentSlot::Input m_alignmentSlot;
    DirtyFlag m_changeFlag;
};

/// What a volume component asks of the object it belongs to.
class VolumeComponentOwner
{
public:
    virtual ~VolumeComponentOwner() = default;

    /// The cell size of the volume grid: the unit of every snap, level and epsilon of the generation.
    virtual double getVolumeGridSpacing() const = 0;
    /// The border used when none is specified by hand.
    virtual double getDefaultBorderSize() const = 0;
    virtual double getBorderSizeForVolumeComputation() const { return 0.0; }
    /// The scene object that carries the properties, the slots and the transform.
    virtual Spatial* getSpatial() = 0;
    virtual VolumeComponent* getVolumeComponent() = 0;
    /// 2 for a two-dimensional simulation.
    virtual int getDimension() const { return 3; }
    /// False: the volume generation frame is neither registered nor used.
    virtual bool useVolumeGenerationFrame() const { return true; }
    virtual bool usesDiscretizedVolume() const { return true; }
    virtual void regenerateDiscretizedVolume() = 0;
    virtual void notifyFillTypeChanged() { }
    /// Told the volume (in the local frame's units) a seed-point flood reached, before its octree is sampled;
    /// throws to refuse the generation.
    virtual void checkFloodedVolume(double /*volume*/) { }
};

/// The owner part of objects that keep their volume as an octree and draw its surface (the box domain, the
/// volume sensor). The owner's constructor creates the component; this part deletes it.
class DefaultVolumeComponentOwnerImpl : public VolumeComponentOwner
{
public:
    DefaultVolumeComponentOwnerImpl();
    ~DefaultVolumeComponentOwnerImpl() override;
    DefaultVolumeComponentOwnerImpl(const DefaultVolumeComponentOwnerImpl&) = delete;
    DefaultVolumeComponentOwnerImpl& operator=(const DefaultVolumeComponentOwnerImpl&) = delete;

    double getDefaultBorderSize() const override { return 0.0; }
    /// True when a component exists and at least one solid is connected to it.
    bool usesDiscretizedVolume() const override;
    /// Generates the volume anew (no outputs) and rebuilds the surface mesh; nothing without a component.
    void regenerateDiscretizedVolume() override;
    /// The surface of the discretized volume in the owner's local frame, or an empty mesh without one; the
    /// mesh's change flag is marked either way.
    void updateVolumeSurfaceMesh();

    const std::shared_ptr<OctreeHermite>& discretizedVolume() const { return m_discretizedVolume; }
    const IndexedTriMesh& volumeSurfaceMesh() const { return m_volumeSurfaceMesh; }

protected:
    /// Owned; set by the owner's constructor.
    VolumeComponent* m_volumeComponent = nullptr;
    std::shared_ptr<OctreeHermite> m_discretizedVolume;
    IndexedTriMesh m_volumeSurfaceMesh;
};

} // namespace Merix::Core
