#include "solids/solid_test_support.h"

#include "core/geometry/mesh_generator.h"
#include "core/scene/manager_root.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/utility/aabb.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>

namespace Merix::Test {

CubeSolid::CubeSolid(double edge)
    : m_edge(edge)
{
    createMeshForGeometry();
}

double CubeSolid::volume() const
{
    return m_edge * m_edge * m_edge * scale()[0] * scale()[1] * scale()[2];
}

Core::BulletPointers CubeSolid::computeBulletCollisionShape()
{
    Core::BulletPointers bundle;
    const auto half = static_cast<btScalar>(0.5 * m_edge);
    bundle.m_shape = std::make_unique<btBoxShape>(btVector3(half, half, half));
    return bundle;
}

bool CubeSolid::createMeshForGeometry()
{
    const auto half = static_cast<float>(0.5 * m_edge);
    Core::IndexedTriMesh cube;
    Core::MeshGenerator::addCuboidToMesh(
        &cube, Core::AABB(Math::vec3f(-half, -half, -half), Math::vec3f(half, half, half)));
    cube.recomputeNormals();
    setTriMesh(cube);
    return true;
}

void CubeSolid::addProperties()
{
    addProperty(QStringLiteral("timestep"), QStringLiteral("timestep"), QStringLiteral("General"),
        QStringLiteral("The time step of the solid's own updates."), false);
    SphRigid::addProperties();
}

SolidScene::~SolidScene()
{
    managed.leaveScene();
}

CubeSolid* SolidScene::add(const QString& name, double edge)
{
    m_solids.push_back(std::make_unique<CubeSolid>(edge));
    CubeSolid* solid = m_solids.back().get();
    solid->setObjectName(name);
    managed.enter(solid);
    solid->initialize(Core::Constants::InitMode::New);
    return solid;
}

double ProbeSolid::computeRequiredTimestep(double timestep)
{
    asked.push_back(timestep);
    return required < 0.0 ? timestep : required;
}

void ProbeSolid::integrate(double timestep)
{
    integrated.push_back(timestep);
}

Core::Object* ProbeSolidFactory::createInstance()
{
    auto solid = std::make_unique<ProbeSolid>();
    solid->setFactory(this);
    solid->setAllowLazySampling(false);
    solid->setRigidType(rigidType);
    solid->setBehavior(behavior);
    return solid.release();
}

RigidScene::RigidScene()
    : rigids(*managed.root.simulationManager()->rigidManager())
{
    Core::Manager::PluginTable table;
    factory = rigids.registerFactory<ProbeSolidFactory>(table);
}

ProbeSolid* RigidScene::add(const QString& name, Core::Rigid::RigidType type, Core::Node::NodeState behavior)
{
    factory->rigidType = type;
    factory->behavior = behavior;
    auto* solid = static_cast<ProbeSolid*>(rigids.createObject(factory->pluginName(), name));
    managed.enter(solid);
    solid->initialize(Core::Constants::InitMode::New);
    return solid;
}

} // namespace Merix::Test
