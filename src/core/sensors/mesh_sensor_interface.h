#pragma once

namespace Merix::Core {

class SphRigid;

/// A sensor that works on the triangle mesh of the solids connected to it; a solid asks its "TriangleMesh" peers
/// through this interface whether they colour its mesh.
class MeshSensorInterface
{
public:
    virtual ~MeshSensorInterface() = default;

    /// Whether the sensor wants to colour the solid's mesh.
    virtual bool enableMeshColoring() const = 0;
    /// Writes the sensor's colours into the solid's boundary particles.
    virtual void colorizeRigidParticles(SphRigid* solid) = 0;
    virtual bool compatibleWith(MeshSensorInterface* other) const = 0;
    /// Of two sensors colouring one solid, the higher priority wins.
    virtual int getVisualizationPriority() const = 0;
};

} // namespace Merix::Core
