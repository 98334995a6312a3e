#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/particles/particle_alignment_interface.h"

namespace Merix::Core {

class SeedPointFactory;

/// A point in space that other objects read through its outputs: a seed ("SeedPoint"), a point a filled volume
/// must not reach ("Badpoint") and the point a volume aligns its lattice to ("Align"). The receivers on
/// "SeedPoint" may correct its position whenever it is set. It has no orientation and no scale of its own.
class SeedPoint : public Spatial, public ParticleAlignmentInterface
{
    Q_OBJECT

public:
    explicit SeedPoint(SeedPointFactory* factory);
    /// The connections go in the order "Align", "Badpoint", "SeedPoint".
    ~SeedPoint() override;

    /// Once initialised, the position passes through every "SeedPoint" receiver's correction in connection
    /// order, each receiving the result of the one before.
    Constants::ReturnType setPosition(const Math::vec3d& position) override;
    /// The world position, with the transform brought up to date.
    Math::vec3d getAlignmentPosition() override;
    /// The factory's sphere only.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// Re-sets the position, so that the receivers connected before initialisation correct it once.
    void onInitializationCallback() override;
    void addProperties() override;

    SeedPointSlot::Output& seedPointOutputSlot() { return m_seedPointSlot; }
    BadPointSlot::Output& badPointOutputSlot() { return m_badPointSlot; }
    AlignmentSlot::Output& alignOutputSlot() { return m_alignSlot; }

private:
    SeedPointFactory* m_seedPointFactory;
    // Destroyed in reverse order: "Align" first, "SeedPoint" last.
    SeedPointSlot::Output m_seedPointSlot;
    BadPointSlot::Output m_badPointSlot;
    AlignmentSlot::Output m_alignSlot;
};

} // namespace Merix::Core
