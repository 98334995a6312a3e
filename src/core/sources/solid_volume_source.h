#pragma once

#include "core/sources/volume_source.h"

namespace Merix::Core {

/// Emits the particles of a sampled solid volume once, into a solid-volume solver: the closed volume of the
/// connected solids, with the box fitted around them when `automaticResize` is on. Its particles get no initial
/// velocity, and its box is invisible unless it is placed by hand.
class SolidVolumeSource : public VolumeSource
{
    Q_OBJECT
    Q_PROPERTY(bool automaticResize READ automaticResize WRITE setAutomaticResize)

public:
    explicit SolidVolumeSource(PluginFactory* factory);
    ~SolidVolumeSource() override;

    /// Registers automaticResize and marks the inherited settings that solids rarely need as advanced.
    void addProperties() override;
    void addPropertyGroups() override;
    using VolumeSource::addPropertyGroups;
    /// The position and orientation control modes are never shown.
    void enableDisableProperties() override;
    /// Refits the box first (with automatic resize), also when nothing is generated.
    void generateParticles() override;

    bool automaticResize() const { return m_automaticResize; }
    /// The transform group is enabled and the box shown smooth-shaded exactly while the box is placed by hand.
    /// The box is fitted at the next generation, not here.
    void setAutomaticResize(bool on);
    /// With automatic resize, fits the box to the best-fitting oriented box of the connected solids' world
    /// vertices (solids used as virtual fluid particles left out); no vertices leave the box as it is.
    void updateBoundingBox();

    /// Euler angles in degrees (Rz·Ry·Rx) whose rotation has the columns u, v, w (orthonormal). Where u is
    /// (0, 0, ±1) the roll about x takes the whole turn and the yaw is 0, so the axes are still reproduced.
    static Math::eulerd eulerAnglesOfAxes(const Math::vec3f& u, const Math::vec3f& v, const Math::vec3f& w);

private:
    bool m_automaticResize = false;
};

} // namespace Merix::Core
