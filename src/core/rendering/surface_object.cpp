#include "core/rendering/surface_object.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/material.h"
#include "core/objects/spatial.h"
#include "core/rendering/tracer_records.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/bvh_collider.h"

#include <algorithm>

namespace Merix::Core::Renderer {

using Math::vec3f;

SurfaceObject::~SurfaceObject() = default;

void SurfaceObject::prepareForTracing()
{
    m_tracedBackfaces = renderBackfaces();
    m_tracedOffset = getIntersectionOffset();
    m_tracedClippingSlot = getClippingInputSlot();
}

SpatialSurfaceObject::SpatialSurfaceObject(Spatial* object)
    : m_object(object)
{
    m_excludeFromReflections = object->excludeFromReflections();
}

const ClippingSlot::Input* SpatialSurfaceObject::getClippingInputSlot() const
{
    return &m_object->clippingInputSlot();
}

std::shared_ptr<MeshCache<TriangleSurface>> SpatialSurfaceObject::makeMeshCache(const IndexedTriMesh* mesh) const
{
    auto cache = std::make_shared<MeshCache<TriangleSurface>>();
    cache->m_Mesh = mesh;
    cache->m_Transform = m_object->transform();
    return cache;
}

RigidSurfaceObject::RigidSurfaceObject(SphRigid* rigid, Collider* collider)
    : SpatialSurfaceObject(rigid)
    , m_collider(collider)
{
    m_colorRadius = static_cast<float>(3.0 * rigid->particleRadius());
    const float inverse = 1.0f / m_colorRadius;
    m_inverseColorRadiusSquared = inverse * inverse;
    rigid->colorizeParticles();

    Material* material = rigid->getMaterial();
    m_renderBackfaces = rigid->twoSidedLighting();
    if (!m_renderBackfaces && material)
        m_renderBackfaces = material->isVolumetric();
    m_proximityOpacity = 1.0f;
    m_intersectionOffset = static_cast<float>(1.0 - rigid->opacity()) * 1e-5f;
    if (material)
        m_proximityOpacity = static_cast<float>(material->fadeFactor());
}

SphRigid* RigidSurfaceObject::rigid() const
{
    return static_cast<SphRigid*>(m_object);
}

std::shared_ptr<MeshCache<TriangleSurface>> RigidSurfaceObject::getMeshCache()
{
    return makeMeshCache(&rigid()->triangleMesh());
}

namespace {

/// The colour blend of the boundary particles around one hit. The columns of the last cell visited are kept, as
/// the collider hands over a cell's particles one after another.
struct ParticleColorBlend
{
    const SphRigid* rigid;
    vec3f point;
    float inverseRadiusSquared;
    vec3f colorSum { 0.0f, 0.0f, 0.0f };
    float weightSum = 0.0f;
    const RigidParticleSubsampling* cell = nullptr;
    const vec3f* positions = nullptr;
    const Color32* colors = nullptr;
    bool cellCounts = false;

    void add(unsigned index, const RigidParticleSubsampling& subsampling)
    {
        if (&subsampling != cell) {
            cell = &subsampling;
            const UniformRigidSampling* level = subsampling.sampling();
            cellCounts = subsampling.baseRigid() == rigid && (!level || level->levelIndex() == 0);
            positions = nullptr;
            colors = nullptr;
            if (cellCounts) {
                const BufferSet* particles = subsampling.particlesConst();
                const auto* positionColumn = particles->getTypedBuffer<vec3f>("Position", true);
                const auto* colorColumn = particles->getTypedBuffer<Color32>("Color", true);
                if (positionColumn && colorColumn && colorColumn->isEnabled()) {
                    positions = positionColumn->typedData();
                    colors = colorColumn->typedData();
                }
            }
        }
        if (!cellCounts || !positions || !colors)
            return;
        const float d2 = (positions[index] - point).squaredLength();
        const float falloff = std::max(0.0f, 1.0f - d2 * inverseRadiusSquared);
        const float w = falloff * falloff * falloff;
        colorSum += colors[index].asRgbF() * w;
        weightSum += w;
    }
};

} // namespace

void RigidSurfaceObject::getSurfaceProperties(TracerIntersection* hit) const
{
    SphRigid* solid = rigid();
    hit->color = solid->color().asRgbF();
    hit->transparency = static_cast<float>(1.0 - solid->opacity());
    hit->twoSidedLighting = solid->twoSidedLighting();
    hit->material = solid->getMaterial();
    if (!solid->enableMeshColoring())
        return;
    const auto* collider = dynamic_cast<const BVHCollider*>(m_collider);
    if (!collider)
        return;
    ParticleColorBlend blend { solid, hit->ray.posAt(hit->hit.m_Distance), m_inverseColorRadiusSquared };
    collider->processNeighborsForPosition(
        blend.point, m_colorRadius, [](const unsigned int&, const ParticleSolver&) {},
        [&blend](
            const unsigned int& index, const RigidParticleSubsampling& subsampling) { blend.add(index, subsampling); },
        true);
    if (blend.weightSum > 0.0f)
        hit->color = blend.colorSum / blend.weightSum;
}

FieldSurfaceObject::FieldSurfaceObject(DataFieldWrapper<float>* field)
    : SpatialSurfaceObject(field)
{
    m_proximityOpacity = 0.0f;
    MeshGenerator::addQuadToMesh_CW(&m_quad, vec3f(-0.5f, 0.0f, -0.5f), vec3f(-0.5f, 0.0f, 0.5f),
        vec3f(0.5f, 0.0f, 0.5f), vec3f(0.5f, 0.0f, -0.5f));
}

FieldSurfaceObject::~FieldSurfaceObject() = default;

DataFieldWrapper<float>* FieldSurfaceObject::field() const
{
    return static_cast<DataFieldWrapper<float>*>(m_object);
}

std::shared_ptr<MeshCache<TriangleSurface>> FieldSurfaceObject::getMeshCache()
{
    return makeMeshCache(&m_quad);
}

void FieldSurfaceObject::getSurfaceProperties(TracerIntersection* hit) const
{
    const DataFieldWrapper<float>* data = field();
    hit->color = data->color().asRgbF();
    const vec3f p = hit->ray.posAt(hit->hit.m_Distance);
    float value = 0.0f;
    if (data->getValueAt(p, &value)) {
        hit->color = data->getColorMapper().interpolateColor(value).asRgbF();
        return;
    }
    // Where the field holds no value the plane shows its own colour, as opaque as the colour's alpha.
    hit->transparency = 1.0f - data->color().alphaF();
}

} // namespace Merix::Core::Renderer
