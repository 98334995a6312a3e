#pragma once

#include "core/sources/one_time_source.h"
#include "core/utility/math/matrix.h"
#include "core/volumes/volume_component.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class AABB;
class GeometryProvider;
class OctreeHermite;
class ProgressInterface;
class StatisticRegisterItemBase;

/// Emits fluid once, at its emit frame, in a closed volume: the volume of the solids connected to its volume
/// component or, without solids, its own box. The component builds the volume as a Hermite octree; the fill
/// method places the particles in it, and the maximum volume trims them from the top.
class VolumeSource : public OneTimeSource, public VolumeComponentOwner
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::VolumeComponent::FillType fillType READ fillType WRITE setFillType)
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)
    Q_PROPERTY(double borderSize READ borderSize WRITE setBorderSize)
    Q_PROPERTY(bool robustScanConversion READ robustScanConversion WRITE setRobustScanConversion)
    Q_PROPERTY(int volumeGenerationFrame READ volumeGenerationFrame WRITE setVolumeGenerationFrame)
    Q_PROPERTY(Merix::Core::VolumeSource::FillMethod fillMethod READ fillMethod WRITE setFillMethod)
    Q_PROPERTY(bool useMaxVolume READ useMaxVolume WRITE setUseMaxVolume)
    Q_PROPERTY(double maxVolume READ maxVolume WRITE setMaxVolume)

public:
    /// How the volume is filled. Key names are stored in scene files.
    enum FillMethod : std::int32_t {
        uniform = 0,
        hexagonal = 1,
        poisson_hybrid = 2,
        poisson_full = 3,
        poisson_surface = 4,
        /// Only with seed-point filling; the receiver shifts its particle positions afterwards.
        quality = 5,
    };
    Q_ENUM(FillMethod)

    /// The component registers the solid and seed-point inputs; the bad-point and alignment inputs follow.
    explicit VolumeSource(PluginFactory* factory);
    ~VolumeSource() override;

    // Object model.
    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using OneTimeSource::addPropertyGroups;
    void enableDisableProperties() override;
    /// From now on any change of the scene marks the particle sampling dirty.
    bool initInstance(Constants::InitMode mode) override;

    // Display.
    /// "no solver connected", else "particles: " with "max. " before the box estimate while no preview is shown.
    std::string scaleDraggerCaption() const override;
    /// The component's flood-path lines while they hold a line; nothing else.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    // Emission.
    /// The held particle count while the preview is shown, else the box estimate; 0 without a receiver.
    int nrOfParticlesToGenerate() const override;
    /// Removes the flood-path lines, then switches the preview off.
    void clearPreview() override;
    /// Builds the volume and fills it, when the sampling is dirty and a receiver is connected.
    void generateParticles() override;

    // Settings.
    FillMethod fillMethod() const { return m_fillMethod; }
    /// Refuses quality on an initialised source without seed-point filling (critical message and
    /// std::runtime_error); a new method marks the sampling dirty.
    void setFillMethod(const FillMethod& method);
    bool useMaxVolume() const { return m_useMaxVolume; }
    void setUseMaxVolume(bool use);
    double maxVolume() const { return m_maxVolume; }
    void setMaxVolume(double volume) { m_maxVolume = volume; }

    VolumeComponent& volumeComponent() { return m_volume; }
    const VolumeComponent& volumeComponent() const { return m_volume; }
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
    /// The connected SPH solver's spacing, halved with noBoundaryGap; 0 for any other receiver.
    double getDefaultBorderSize() const override;
    /// Half the connected SPH solver's spacing without noBoundaryGap; 0 otherwise.
    double getBorderSizeForVolumeComputation() const override;
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return &m_volume; }
    /// The receiving solver's dimension exponent; 3 without a solver.
    int getDimension() const override;
    /// The source fills its volume at the emission time, not at a chosen frame.
    bool useVolumeGenerationFrame() const override { return false; }
    /// Generates the particles and shows them as a preview.
    void regenerateDiscretizedVolume() override;
    /// Disables quality unless the fill type is seedpoint, and, once initialised, falls back to uniform with a
    /// warning.
    void notifyFillTypeChanged() override;
    /// Refuses a seed-point flood whose volume holds more particles than the particle limit, before its octree.
    void checkFloodedVolume(double volume) override;

    /// The box estimate floor(sx / s) · floor(sy / s) · floor(sz / s) of `scale` and `spacing`, truncated to 32
    /// bits; 0 when negative, not a number or beyond the 32-bit range.
    static int boxParticleEstimate(const Math::vec3d& scale, double spacing);
    /// The count of particles of volume `particleVolume` in `volume`, truncated; the largest count when the
    /// quotient is not finite or beyond 64 bits, so that the particle limit refuses it; 0 below zero.
    static std::uint64_t volumeParticleEstimate(double volume, double particleVolume);

    // The lattice filling of the generated volume (defined with the fill methods in volume_filling.cpp).
    /// Appends the particles of `octree` (over `box`, in the volume's frame) to the source's set by the fill
    /// method, trims them to the maximum volume when asked and carries them into world space.
    void fillVolumeWithParticles(const AABB& box, const std::shared_ptr<OctreeHermite>& octree,
        const Math::matrix44d& toLocal, const Math::matrix44d& toWorld);

protected:
    /// Builds the volume through the component, checks the bad point and the particle limit, and fills it.
    void createAndFillVolume();
    /// Before anything is allocated: the particle limit for the particles the box certainly gets, and the
    /// least memory of the octree, the seed-point flood's columns and the particles against what the machine
    /// has.
    void checkBeforeGeneration(ProgressInterface* progress) const;

private:
    /// Quality without seed-point filling becomes uniform, with a warning.
    void adjustFillMethodToFillType();

    VolumeComponent m_volume;
    FillMethod m_fillMethod = quality;
    bool m_useMaxVolume = false;
    double m_maxVolume = 1.0;
    StatisticRegisterItemBase* m_generateVolumeTiming = nullptr;
    StatisticRegisterItemBase* m_fillVolumeTiming = nullptr;
};

} // namespace Merix::Core
