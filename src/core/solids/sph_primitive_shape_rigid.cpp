#include "core/solids/sph_primitive_shape_rigid.h"

#include "core/solids/rigid_particle_subsampling.h"

#include <cmath>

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

void SphPrimitiveShapeRigid::setSpacing(double spacing)
{
    SphRigid::setSpacing(spacing);
    synchronizeMassWithDensityAndVolume();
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
    removeDroppedObjectSpaceParticles(0);
    postProcessParticleGeneration(true, 0);
}

void SphPrimitiveShapeRigid::generateBoundarySamplingForSubrigidImpl(
    RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources)
{
    if (m_useMeshSampling) {
        SphRigid::generateBoundarySamplingForSubrigidImpl(cell, resources);
        return;
    }
    // The analytic samplers append; like the mesh sampling, a cell sampled again (or the first cell of a new
    // dynamic sampling, which is kept) starts empty.
    cell->particleSet().resize(0);
    generatePrimitiveBoundarySamplingForSubrigid(cell);
}

double SphPrimitiveShapeRigid::intervalsAlong(double extent, double spacing)
{
    const double n = std::ceil(extent / spacing - kIntervalTolerance);
    // Also false for NaN and infinity: a spacing of 0 gives one interval.
    if (!std::isfinite(n) || n < 1.0)
        return 1.0;
    return n;
}

SphPrimitiveShapeRigid::CellBounds SphPrimitiveShapeRigid::cellBounds(const RigidParticleSubsampling& cell) const
{
    CellBounds bounds;
    bounds.scale
        = Math::vec3f(static_cast<float>(scale()[0]), static_cast<float>(scale()[1]), static_cast<float>(scale()[2]));
    bounds.bounded = usesLazySampling();
    if (bounds.bounded) {
        bounds.box = cell.region();
    } else {
        constexpr float kUnbounded = 9999999.0f;
        bounds.box
            = AABB(Math::vec3f(-kUnbounded, -kUnbounded, -kUnbounded), Math::vec3f(kUnbounded, kUnbounded, kUnbounded));
    }
    return bounds;
}

Math::vec3d SphPrimitiveShapeRigid::unitBoxAlignmentPoint()
{
    updateWorldTransform();
    const Math::vec3d corner = transform() * Math::vec3d(-0.5, -0.5, -0.5);
    const double s = spacing();
    return corner + storedGlobalOrientation().rotatedVector(Math::vec3d(s, s, s));
}

void SphPrimitiveShapeRigid::appendTexturedVertex(IndexedTriMesh& mesh, const TNPVertex& vertex)
{
    mesh.setHasTexCoordBuffer(true);
    const std::size_t index = mesh.getNumVertices();
    mesh.appendVertex(vertex);
    mesh.getTexCoords()[index] = Math::vec3f(vertex.texCoord[0], vertex.texCoord[1], 0.0f);
}

} // namespace Merix::Core
