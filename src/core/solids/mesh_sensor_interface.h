#pragma once

#include "core/utility/host_build_check.h"

#include <typeinfo>

namespace Merix::Core {

class SphRigid;

/// What a solid asks of every sensor connected to its "TriangleMesh" output: whether the sensor colours the
/// solid now, the colouring itself, which sensors may share one solid, and which one colours when several want
/// to (the highest priority, the first connected on a tie).
class MeshSensorInterface
{
public:
    virtual ~MeshSensorInterface() = default;

    /// Whether the sensor wants to colour the solid's mesh.
    virtual bool enableMeshColoring() const = 0;
    /// Writes the sensor's colours into the solid's boundary particles.
    virtual void colorizeRigidParticles(SphRigid* solid) = 0;
    /// Whether this sensor may share a solid with `other` (never null): sensors of the same class may not.
    virtual bool compatibleWith(MeshSensorInterface* other) const { return typeid(*this) != typeid(*other); }
    /// Of two sensors colouring one solid, the higher priority wins.
    virtual int getVisualizationPriority() const { return 0; }
};

} // namespace Merix::Core
