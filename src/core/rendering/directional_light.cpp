#include "core/rendering/directional_light.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/bvh_node.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/obb.h"
#include "core/utility/sampling/halton_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

using Math::vec3d;
using Math::vec3f;

vec3f unitOrUnchangedF(const vec3d& v)
{
    const double length = v.length();
    const vec3d unit = length > 0.0 ? v / length : v;
    return vec3f(unit[0], unit[1], unit[2]);
}

/// True when `box` overlaps a leaf box of the subtree, descending only where it overlaps.
bool obbReachesLeaf(const BVHNode* node, const OBB& box)
{
    while (node && node->m_aabb.isValid() && box.intersectsAABB(node->m_aabb)) {
        if (!node->isInner())
            return true;
        if (obbReachesLeaf(node->m_left, box))
            return true;
        node = node->m_right;
    }
    return false;
}

void extendRange(float value, float* low, float* high)
{
    *low = std::min(*low, value);
    *high = std::max(*high, value);
}

/// The least and greatest of axis · p over the eight corners of `box`.
void projectBox(const AABB& box, const vec3f& axis, float* low, float* high)
{
    *low = std::numeric_limits<float>::max();
    *high = -std::numeric_limits<float>::max();
    for (int corner = 0; corner < 8; ++corner) {
        const vec3f p((corner & 1) ? box.max()[0] : box.min()[0], (corner & 2) ? box.max()[1] : box.min()[1],
            (corner & 4) ? box.max()[2] : box.min()[2]);
        extendRange(axis.dot(p), low, high);
    }
}

AABB grownBox(const AABB& box, float margin)
{
    const vec3f m(margin, margin, margin);
    return AABB(box.min() - m, box.max() + m);
}

} // namespace

DirectionalLight::DirectionalLight(PluginFactory* factory)
    : Light(factory)
{
    connect(this, &Spatial::globalOrientationChanged, this, &DirectionalLight::onGlobalOrientationChanged,
        Qt::DirectConnection);
    setGlobalPosition(vec3d(10.0, 5.0, 1.0));
    // Through the angles themselves, so that the stored angles are exactly these and a saved scene reads back
    // to the same bytes (a round trip through the quaternion moves psi by a rounding).
    setOrientationAsEulerAngles(Math::eulerd(150.0, 65.0, 0.0));
    // The world pose, and with it the orientation handler, follows lazily; run it now.
    updateWorldTransform();
}

DirectionalLight::~DirectionalLight() = default;

void DirectionalLight::onGlobalOrientationChanged(const Math::quatd& orientation, const Math::quatd&)
{
    setDirection(orientation.rotatedVector(vec3d(0.0, 0.0, -1.0)));
    updateWorldTransform();
    const Math::quatd& world = storedGlobalOrientation();
    m_axisB = unitOrUnchangedF(world.rotatedVector(vec3d(0.0, 1.0, 0.0)));
    m_axisA = unitOrUnchangedF(world.rotatedVector(vec3d(1.0, 0.0, 0.0)));
}

void DirectionalLight::setDirection(const vec3d& direction)
{
    if (direction[0] == m_direction[0] && direction[1] == m_direction[1] && direction[2] == m_direction[2])
        return;
    const double length = direction.length();
    if (length < 2.220446049250313e-15) {
        logCritical("Normalizing a zero vector is undefined");
        logCritical("JXDirectionalLight::setDirection: Direction cannot be (0, 0, 0).");
        return;
    }
    m_direction = direction;
    m_normalizedDirection = direction / length;
}

void DirectionalLight::setShadowSoftness(double softness)
{
    m_shadowSoftness = softness;
    m_lightRadius = static_cast<float>(kLightDistance * softness);
}

vec3f DirectionalLight::getOffsetToPoint(const vec3f&, const Math::vec2f& sample) const
{
    const vec3f direction(m_direction[0], m_direction[1], m_direction[2]);
    return direction * kLightDistance
        + (m_axisA * (2.0f * sample[0] - 1.0f) + m_axisB * (2.0f * sample[1] - 1.0f)) * m_lightRadius;
}

float DirectionalLight::computePhotonArea(
    float margin, const std::vector<const ParticleTree*>& fluidTrees, const AABB& coverBox, const AABB& sceneBox)
{
    m_tiles.clear();
    if (!m_enablePhotonMapping)
        return 0.0f;
    updateWorldTransform();
    const AABB cover = grownBox(coverBox, margin);
    const AABB scene = grownBox(sceneBox, margin);
    const vec3f n(m_normalizedDirection[0], m_normalizedDirection[1], m_normalizedDirection[2]);
    const vec3f travel = -n;

    float lowA = 0.0f, highA = 0.0f, lowB = 0.0f, highB = 0.0f, lowN = 0.0f, highN = 0.0f;
    projectBox(cover, m_axisA, &lowA, &highA);
    projectBox(cover, m_axisB, &lowB, &highB);
    projectBox(scene, travel, &lowN, &highN);
    m_extentA = highA - lowA;
    m_extentB = highB - lowB;
    const float depth = highN - lowN;
    m_emissionOrigin = m_axisA * lowA + m_axisB * lowB + travel * lowN;

    // A flat, empty or unbounded cover box has no tile size to divide by: no tiles, as no photons follow.
    const float tileArea = m_extentA * m_extentB * 0.001f;
    if (!(std::isfinite(m_extentA) && std::isfinite(m_extentB) && std::isfinite(depth)) || m_extentA < 1e-6f
        || m_extentB < 1e-6f) {
        m_tileSize = 0.0f;
        return 0.0f;
    }
    m_tileSize = std::sqrt(tileArea);
    const auto columns = static_cast<std::int64_t>(std::ceil(m_extentB / m_tileSize));
    const auto rows = static_cast<std::int64_t>(std::ceil(m_extentA / m_tileSize));
    const Math::quatd& world = storedGlobalOrientation();
    const Math::quat<float> orientation(static_cast<float>(world.w()), static_cast<float>(world.x()),
        static_cast<float>(world.y()), static_cast<float>(world.z()));
    const float across = m_tileSize + 2.0f * margin;
    // Half extents tile + 2·margin: the box never drops a tile a photon of the grown cover box can leave.
    const vec3f size(2.0f * across, 2.0f * across, 2.0f * (depth + 2.0f * margin));
    for (std::int64_t k = 0; k < rows * columns; ++k) {
        const std::int64_t row = k / columns;
        const std::int64_t column = k % columns;
        const vec3f centre = m_emissionOrigin + m_axisA * ((static_cast<float>(row) + 0.5f) * m_tileSize)
            + m_axisB * ((static_cast<float>(column) + 0.5f) * m_tileSize) - n * (depth * 0.5f);
        const OBB box(centre, orientation, size);
        for (const ParticleTree* tree : fluidTrees) {
            if (tree && !tree->m_nodes.empty() && obbReachesLeaf(tree->root(), box)) {
                Tile tile;
                tile.row = static_cast<std::int32_t>(row);
                tile.column = static_cast<std::int32_t>(column);
                m_tiles.push_back(tile);
                break;
            }
        }
    }
    return static_cast<float>(m_tiles.size()) * tileArea;
}

void DirectionalLight::getPhotonRays(std::vector<Photon>* photons, float spacing)
{
    if (!m_enablePhotonMapping || std::fabs(m_extentA) < 0.000001f || std::fabs(m_extentB) < 0.000001f)
        return;
    const double e = static_cast<double>(m_tileSize) / spacing;
    std::int64_t total = 0;
    for (Tile& tile : m_tiles) {
        tile.firstA = static_cast<std::int64_t>(std::ceil(tile.row * e));
        tile.endA = static_cast<std::int64_t>(std::ceil((tile.row + 1) * e));
        tile.firstB = static_cast<std::int64_t>(std::ceil(tile.column * e));
        tile.endB = static_cast<std::int64_t>(std::ceil((tile.column + 1) * e));
        tile.photonOffset = total;
        total += (tile.endA - tile.firstA) * (tile.endB - tile.firstB);
    }
    const std::size_t start = photons->size();
    photons->resize(start + static_cast<std::size_t>(total));

    HaltonSequenceCache& cache = InlineSingleton<HaltonSequenceCache>::Instance();
    cache.sequence(2).extendTo(4096);
    cache.sequence(3).extendTo(4096);
    const double* h2 = cache.sequence(2).values().data();
    const double* h3 = cache.sequence(3).values().data();

    const vec3f travel(-static_cast<float>(m_normalizedDirection[0]), -static_cast<float>(m_normalizedDirection[1]),
        -static_cast<float>(m_normalizedDirection[2]));
    const vec3f power = color().asRgbF() * static_cast<float>(intensity());
    Photon* out = photons->data() + start;
    const auto tileCount = static_cast<std::int64_t>(m_tiles.size());
    // Each tile writes only its own photons, at offsets fixed above.
#pragma omp parallel for schedule(static)
    for (std::int64_t t = 0; t < tileCount; ++t) {
        const Tile& tile = m_tiles[static_cast<std::size_t>(t)];
        Photon* photon = out + tile.photonOffset;
        for (std::int64_t i = tile.firstA; i < tile.endA; ++i)
            for (std::int64_t j = tile.firstB; j < tile.endB; ++j) {
                const std::size_t k = static_cast<std::size_t>((i % 32) * 32 + (j % 32));
                const float s = static_cast<float>(h2[k]);
                const float u = static_cast<float>(h3[k]);
                photon->position = m_emissionOrigin + m_axisA * ((static_cast<float>(i) + s - 0.5f) * spacing)
                    + m_axisB * ((static_cast<float>(j) + u - 0.5f) * spacing);
                photon->direction = travel;
                photon->power = power;
                ++photon;
            }
    }
}

void DirectionalLight::addProperties()
{
    const QString group = QStringLiteral("Light Settings");
    addProperty(QStringLiteral("direction"), QStringLiteral("direction"), group,
        QStringLiteral("The direction the light points to."), false);
    addProperty(QStringLiteral("enablePhotonMapping"), QStringLiteral("photon mapping"), group,
        QStringLiteral("Enables or disables photon mapping. Only relevant for Merix Renderer and only relevant if "
                       "photon mapping is enabled in Merix Renderer."),
        false);
    addProperty(QStringLiteral("shadowSoftness"), QStringLiteral("shadow softness"), group,
        QStringLiteral("Sets the softness of the shadow. Only relevant for materials with enabled monte-carlo light "
                       "transport and only relevant for Merix Renderer. Should be in the range between 0 and 0.2."),
        false);
    Light::addProperties();
    removeProperty(QStringLiteral("scale"));
}

void DirectionalLight::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<DirectionalLightFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

} // namespace Merix::Core
