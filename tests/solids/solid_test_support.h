#pragma once

// A boundary-particle solid with a mesh of its own for the solids' tests, and a scene that holds such solids.

#include "core/objects/plugin_factory.h"
#include "core/solids/sph_rigid.h"
#include "scene/scene_managers_support.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace Merix::Core {
class RigidManager;
}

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

/// A cube solid that asks for a chosen time step (the step it is given while `required` is negative) and
/// records the steps it is asked for and integrated by.
class ProbeSolid : public CubeSolid
{
public:
    double computeRequiredTimestep(double timestep) override;
    void integrate(double timestep) override;
    void prepareForIntegration() override { ++prepared; }
    void updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&) override
    {
        ++worldSpaceUpdates;
    }

    double required = -1.0;
    std::vector<double> asked;
    std::vector<double> integrated;
    int prepared = 0;
    int worldSpaceUpdates = 0;
};

/// Makes probe solids under the plug-in name "Probe Solid", in the rigid type and behaviour set here.
class ProbeSolidFactory : public Core::PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Probe Solid"); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("JXSphRigid"); }
    QString objectName() const override { return QStringLiteral("Probe"); }
    Core::ObjectType objectType() const override { return Core::CategorySolids; }
    Core::Constants::ObjectType pluginType() const override { return Core::Constants::ObjectType::ObjectParticleRigid; }
    Core::Object* createInstance() override;

    Core::Rigid::RigidType rigidType = Core::Rigid::dynamic;
    Core::Node::NodeState behavior = Core::Node::NodeState::active;
};

/// A scene whose rigid manager also makes probe solids; they are set up as new objects and entered in the
/// scene.
class RigidScene
{
public:
    RigidScene();

    ProbeSolid* add(const QString& name = QStringLiteral("Probe"), Core::Rigid::RigidType type = Core::Rigid::dynamic,
        Core::Node::NodeState behavior = Core::Node::NodeState::active);

    ManagedScene managed;
    Core::Scene& scene = managed.scene;
    Core::RigidManager& rigids;
    ProbeSolidFactory* factory = nullptr;
};

} // namespace Merix::Test
