#pragma once

#include "core/objects/opacity_interface.h"
#include "core/objects/shape_property_interface.h"
#include "core/sensors/sensor.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"
#include "core/volumes/volume_component.h"

#include <cstddef>

namespace Merix::Core {

class ParticleSolver;
class StatisticRegisterItemBase;
struct BVHNode;
struct VolumeRegion;

/// The volume of fluid inside a region: an oriented box or a cylinder along the local y axis, both given by the
/// sensor's own transform (the scale gives the box's edge lengths, the cylinder's diameter in x and height in y),
/// or, for the box while solids are connected to the volume component, the closed volume of those solids
/// discretised into an octree. Each update logs the volume in cubic metres as "Volume".
class VolumeSensor : public ParticleSensor,
                     public OpacityInterface,
                     public ShapePropertyInterface,
                     public DefaultVolumeComponentOwnerImpl
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::ShapePropertyInterface::Shape shape READ shape WRITE setShape)
    Q_PROPERTY(bool subParticlePrecision READ subParticlePrecision WRITE setSubParticlePrecision)
    Q_PROPERTY(Merix::Core::VolumeComponent::FillType fillType READ fillType WRITE setFillType)
    Q_PROPERTY(bool specifyBorderSize READ specifyBorderSize WRITE setSpecifyBorderSize)
    Q_PROPERTY(double borderSize READ borderSize WRITE setBorderSize)
    Q_PROPERTY(bool robustScanConversion READ robustScanConversion WRITE setRobustScanConversion)
    Q_PROPERTY(int volumeGenerationFrame READ volumeGenerationFrame WRITE setVolumeGenerationFrame)

public:
    explicit VolumeSensor(PluginFactory* factory = nullptr);
    ~VolumeSensor() override;

    /// A new shape enables the volume settings for the box only and re-measures an initialised sensor at once.
    void setShape(Shape shape) override;
    void addShapeProperties() override;
    /// Whether partial particle volumes at the border of the region count.
    bool subParticlePrecision() const { return m_subParticlePrecision; }
    /// A new value re-measures an initialised sensor at once.
    void setSubParticlePrecision(bool on);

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

    /// The last measured volume in cubic metres.
    double volume() const { return m_volume; }
    const OBB& box() const { return m_box; }
    const Math::vec3f& cylinderBottom() const { return m_cylinderBottom; }
    const Math::vec3f& cylinderTop() const { return m_cylinderTop; }
    float cylinderRadius() const { return m_cylinderRadius; }

    /// The smallest particle diameter of the connected providers; 1 without any.
    double getMinConnectedParticleSpacing() const;

    // The volume component's questions.
    double getVolumeGridSpacing() const override { return getMinConnectedParticleSpacing(); }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return m_volumeComponent; }
    /// The box shape with at least one solid connected to the volume component.
    bool usesDiscretizedVolume() const override;

    /// 0.2 for the cylinder and the discretised volume, else 1.
    double opacity() const override;

    /// Measures the fluid volume inside the region; nothing before the sensor is initialised. A particle set
    /// without a vec3f column "Position" ends the update with std::invalid_argument, the last volume kept and
    /// no statistic logged.
    void update(const SceneState* state, double dt) override;
    bool gathersStatsInPostprocessing() const override { return true; }
    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using ParticleSensor::addPropertyGroups;
    /// The surface of the discretised volume while one is used and has vertices.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    /// The particles of a tree that lie inside the discretised volume, sampled leaf by leaf: each grid or inside
    /// leaf of `octree` is placed in world space by `toWorld`, the tree's particles inside its box are looked up
    /// through the inverse of the same matrix, a grid leaf adds its nearest corner sign and an inside leaf 1.
    /// One matrix for both steps, so a pivot in it moves boxes and lookups alike.
    static double countInDiscretizedVolume(const OctreeHermite& octree, const BVHNode* treeRoot,
        const Math::vec3f* positions, const Math::matrix44d& toWorld);

private:
    /// Fills the box and the cylinder from the world transform.
    void updateRegion();
    /// update() at the scene's current time when the sensor is initialised.
    void remeasure();
    /// The solver's particles inside the discretised volume; 0 when the scene's collider does not know it.
    double countSolverInDiscretizedVolume(const ParticleSolver& solver, double time) const;
    void updateSubParticlePrecisionVisibility();
    /// The world-space region for the per-particle loops.
    VolumeRegion unpackRegion() const;

    double m_volume = 0.0;
    bool m_subParticlePrecision = true;
    OBB m_box;
    Math::vec3f m_cylinderBottom { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_cylinderTop { 0.0f, 0.0f, 0.0f };
    float m_cylinderRadius = 0.0f;
    float m_cylinderRadiusSquared = 0.0f;
    StatisticRegisterItemBase* m_volumeStatistic = nullptr;
    StatisticRegisterItemBase* m_computeVolumeTiming = nullptr;
    /// Set while the sensor is destroyed: connection callbacks then do nothing.
    bool m_tearingDown = false;
};

} // namespace Merix::Core
