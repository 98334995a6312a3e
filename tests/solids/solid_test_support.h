#pragma once

// A boundary-particle solid with a mesh of its own for the solids' tests, and a scene that holds such solids.

#include "core/solids/sph_rigid.h"
#include "scene/scene_managers_support.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace Merix::Test {

/// An SPH solid whose shape is an axis-aligned cube of edge `edge`, centred on the origin, faces wound
/// counter-clockwise seen from outside. Its collision shape is a Bullet box. It also carries a "timestep"
/// setting registered before the solid's own, as a liquid-like base would.
class CubeSolid : public Core::SphRigid
{
    Q_OBJECT
    Q_PROPERTY(double timestep READ timestep WRITE setTimestep)

public:
    explicit CubeSolid(double edge = 1.0);

    /// edge³ times the product of the scale.
    double volume() const override;
    Core::BulletPointers computeBulletCollisionShape() override;
    /// Replaces the mesh by the cube.
    bool createMeshForGeometry() override;
    void addProperties() override;

    double timestep() const { return m_timestep; }
    void setTimestep(double timestep) { m_timestep = timestep; }
    double edge() const { return m_edge; }

private:
    double m_edge;
    double m_timestep = 0.001;
};

/// A scene with a manager root (and so a collider) whose solids the fixture owns; they leave the scene before
/// they go.
class SolidScene
{
public:
    SolidScene() = default;
    ~SolidScene();
    SolidScene(const SolidScene&) = delete;
    SolidScene& operator=(const SolidScene&) = delete;

    /// A cube solid entered in the scene, with its mesh built and its node set-up run as for a new object.
    CubeSolid* add(const QString& name = QStringLiteral("Cube"), double edge = 1.0);

    ManagedScene managed;
    Core::Scene& scene = managed.scene;

private:
    std::vector<std::unique_ptr<CubeSolid>> m_solids;
};

} // namespace Merix::Test
