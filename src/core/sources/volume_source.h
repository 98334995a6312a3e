#pragma once

#include "core/sources/one_time_source.h"
#include "core/sources/volume_component.h"

namespace Merix::Core {

/// Emits fluid once in a volume, which its volume component builds from the connected solids or its own box.
/// Its filling is not built yet.
class VolumeSource : public OneTimeSource, public VolumeComponentOwner
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::VolumeComponent::FillType fillType READ fillType WRITE setFillType)
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)
    Q_PROPERTY(double borderSize READ borderSize WRITE setBorderSize)
    Q_PROPERTY(bool robustScanConversion READ robustScanConversion WRITE setRobustScanConversion)
    Q_PROPERTY(int volumeGenerationFrame READ volumeGenerationFrame WRITE setVolumeGenerationFrame)

public:
    /// The component registers the solid and seed-point inputs; the bad-point and alignment inputs follow.
    explicit VolumeSource(PluginFactory* factory)
        : OneTimeSource(factory)
        , m_volume(this, this)
    {
        addBuiltInSlot(&m_volume.badPointInputSlot());
        addBuiltInSlot(&m_volume.alignmentInputSlot());
    }

    void addPropertyGroups() override
    {
        OneTimeSource::addPropertyGroups();
        m_volume.addPropertyGroups();
    }
    using OneTimeSource::addPropertyGroups;
    void addProperties() override
    {
        OneTimeSource::addProperties();
        m_volume.addProperties();
    }

    VolumeComponent& volumeComponent() { return m_volume; }
    VolumeComponent::FillType fillType() const { return m_volume.fillType(); }
    void setFillType(VolumeComponent::FillType fillType) { m_volume.setFillType(fillType); }
    bool specifyBorderSize() const { return m_volume.specifyBorderSize(); }
    void setSpecifyBorderSize(bool specify) { m_volume.setSpecifyBorderSize(specify); }
    double borderSize() const { return m_volume.borderSize(); }
    void setBorderSize(double size) { m_volume.setBorderSize(size); }
    bool robustScanConversion() const { return m_volume.robustScanConversion(); }
    void setRobustScanConversion(bool robust) { m_volume.setRobustScanConversion(robust); }
    int volumeGenerationFrame() const { return m_volume.volumeGenerationFrame(); }
    void setVolumeGenerationFrame(int frame) { m_volume.setVolumeGenerationFrame(frame); }

    // The volume component's questions.
    double getVolumeGridSpacing() const override { return sourceSpacing(); }
    double getDefaultBorderSize() const override { return 0.0; }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return &m_volume; }
    /// The source fills its volume at the emission time, not at a chosen frame.
    bool useVolumeGenerationFrame() const override { return false; }
    void regenerateDiscretizedVolume() override { }

    // Filling (volume_filling.cpp).
    /// Appends the particles of the fill method for `octree` (in the frame of `box`) to the source's set, trims them
    /// to the maximum volume and carries them into world space with `toWorld`.
    void fillVolumeWithParticles(const AABB& box, const std::shared_ptr<OctreeHermite>& octree,
        const Math::matrix44d& toLocal, const Math::matrix44d& toWorld);

private:
    VolumeComponent m_volume;
};

} // namespace Merix::Core
