#pragma once

#include "core/domains/boundary_domain_volume.h"
#include "core/utility/math/matrix.h"
#include "core/utility/obb.h"
#include "core/volumes/volume_component.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The volume domain whose volume is its own box (centred on the world position, turned by the world
/// orientation, as large as the scale), or, while geometry is connected to its volume component, the
/// discretized volume of that geometry.
class BoxDomain : public BoundaryDomainVolume, public DefaultVolumeComponentOwnerImpl
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::VolumeComponent::FillType fillType READ fillType WRITE setFillType)
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)
    Q_PROPERTY(double borderSize READ borderSize WRITE setBorderSize)
    Q_PROPERTY(bool robustScanConversion READ robustScanConversion WRITE setRobustScanConversion)
    Q_PROPERTY(int volumeGenerationFrame READ volumeGenerationFrame WRITE setVolumeGenerationFrame)
    Q_PROPERTY(double volumeGridCellSize READ volumeGridCellSize WRITE setVolumeGridCellSize)

public:
    explicit BoxDomain(PluginFactory* factory = nullptr);
    ~BoxDomain() override;

    /// The volume's, the volume component's, then "volumeGridCellSize".
    void addProperties() override;
    void addPropertyGroups() override;
    using BoundaryDomainVolume::addPropertyGroups;
    /// The surface of the discretized volume, while one is used and has triangles.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    /// Rebuilds the discretized volume when geometry is connected and the volume is missing or stale.
    void prepareDomainQueries() override;
    bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const override;
    void toBeHandledBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* handled) const override;
    void handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count,
        std::uint8_t* results, Math::vec3f* scriptedVelocities) const override;
    /// The mask of the box alone; connected geometry plays no part in it.
    RayMask getRayMask(const Ray& ray, float margin) const override;

    /// Whether the world position lies in the domain's volume, whatever the region.
    bool isInsideVolume(const Math::vec3f& position) const;
    bool isRotated() const { return m_isRotated; }
    const OBB& orientedBox() const { return m_orientedBox; }
    bool volumeRegenerationPending() const { return m_regenerateVolume; }

    VolumeComponent::FillType fillType() const { return m_volumeComponent->fillType(); }
    void setFillType(VolumeComponent::FillType fillType) { m_volumeComponent->setFillType(fillType); }
    bool specifyBorderSize() const { return m_volumeComponent->specifyBorderSize(); }
    void setSpecifyBorderSize(bool specify) { m_volumeComponent->setSpecifyBorderSize(specify); }
    double borderSize() const { return m_volumeComponent->borderSize(); }
    void setBorderSize(double size) { m_volumeComponent->setBorderSize(size); }
    bool robustScanConversion() const { return m_volumeComponent->robustScanConversion(); }
    void setRobustScanConversion(bool robust) { m_volumeComponent->setRobustScanConversion(robust); }
    int volumeGenerationFrame() const { return m_volumeComponent->volumeGenerationFrame(); }
    void setVolumeGenerationFrame(int frame);
    double volumeGridCellSize() const { return m_volumeGridCellSize; }
    /// A new size on an initialised domain drops the discretized volume; the next query preparation with
    /// connected geometry rebuilds it.
    void setVolumeGridCellSize(double size);

    // The volume component's questions.
    double getVolumeGridSpacing() const override { return m_volumeGridCellSize; }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return m_volumeComponent; }

    /// Whether a world orientation (w, x, y, z) differs from the identity under the fuzzy single-precision
    /// comparison; a not-a-number component counts as turned.
    static bool isRotation(const Math::quatd& orientation);

private:
    /// Caches the world box, its orientation test and the world-to-volume matrix; run on every world
    /// transform change.
    void onGlobalTransformChanged();
    bool isInsideDiscretizedVolume(const Math::vec3f& position) const;
    /// `usesDiscretizedVolume` without its two virtual calls, for the per-particle tests: whether geometry is
    /// connected to the volume component.
    bool hasConnectedGeometry() const
    {
        bool connected = false;
        if (m_volumeComponent)
            m_volumeComponent->triangleMeshInputSlot().forEachConnectedObject(
                [&connected](const auto*) { connected = true; });
        return connected;
    }
    /// Calls `use(inVolume)` with the volume test of the domain's current shape, chosen once per block.
    template <class Use>
    void withVolumeTest(const Use& use) const;

    OBB m_orientedBox;
    bool m_isRotated = false;
    Math::matrix44d m_worldToVolumeMatrix;
    /// The same in single precision, for the per-particle transform.
    Math::matrix44f m_worldToVolumeMatrixF;
    double m_volumeGridCellSize = 0.01;
    bool m_regenerateVolume = true;
};

} // namespace Merix::Core
