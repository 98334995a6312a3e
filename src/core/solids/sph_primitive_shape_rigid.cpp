#include "core/solids/sph_primitive_shape_rigid.h"

#include "core/solids/rigid_particle_subsampling.h"

namespace Merix::Core {

SphPrimitiveShapeRigid::SphPrimitiveShapeRigid(PluginFactory* factory)
    : SphRigid(factory)
{ }

void SphPrimitiveShapeRigid::addProperties()
{
    SphRigid::addProperties();
    addProperty(QStringLiteral("useMeshSampling"), QStringLiteral("sample triangle mesh"), QStringLiteral("General"),
        QStringLiteral("If enabled, the particle sampling will operate on the mesh and not on the mathematical "
                       "underlying shape (like cube or sphere)."),
        false);
}

bool SphPrimitiveShapeRigid::initInstance(Constants::InitMode mode)
{
    createMesh();
    return SphRigid::initInstance(mode);
}

void SphPrimitiveShapeRigid::setUseMeshSampling(bool use)
{
    if (use == m_useMeshSampling)
        return;
    m_useMeshSampling = use;
    setDirtyParticleSampling(true);
}

void SphPrimitiveShapeRigid::generateBoundaryParticles()
{
    if (allowLazySampling()) {
        setParticleSamplingMethodSilently(Mesh_Independent);
        SphRigid::generateBoundaryParticles();
        return;
    }
    RigidParticleSubsampling* cell = singularSubsampling(false);
    generatePrimitiveBoundarySamplingForSubrigid(cell);
    removeClippedObjectSpaceParticles(0);
    postProcessParticleGeneration(true, 0);
}

void SphPrimitiveShapeRigid::generateBoundarySamplingForSubrigidImpl(
    RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources)
{
    if (m_useMeshSampling)
        SphRigid::generateBoundarySamplingForSubrigidImpl(cell, resources);
    else
        generatePrimitiveBoundarySamplingForSubrigid(cell);
}

} // namespace Merix::Core
