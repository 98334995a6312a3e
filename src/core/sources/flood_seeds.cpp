#include "core/sources/flood_seeds.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <unordered_map>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

using Record = TriangleSurfaceRobust;
using Cache = MeshCache<Record>;

/// Where a line through the centre crosses a surface: the signed distance from the centre, and which surface.
struct Crossing
{
    float distance;
    std::size_t surface;
};

/// One line through the centre, its crossings nearest first along its direction, and which closed surfaces hold
/// the centre as this line counts.
struct Line
{
    vec3f direction;
    std::vector<Crossing> crossings;
    std::vector<bool> holdsCentre;
};

/// One of each pair of opposite directions along the axes, the face and the body diagonals (only those in the
/// plane when `flatAxis` is an axis), turned a little off them, so that a line through the centre of a centred box
/// or sphere meets no edge or vertex of its mesh.
std::vector<vec3f> lineDirections(int flatAxis)
{
    constexpr double kTurn[3] = { 0.0137, 0.0291, 0.0073 };
    std::vector<vec3f> directions;
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z) {
                const int step[3] = { x, y, z };
                const int first = x != 0 ? x : (y != 0 ? y : z);
                if (first <= 0 || (flatAxis >= 0 && step[flatAxis] != 0))
                    continue;
                vec3d d;
                for (int a = 0; a < 3; ++a)
                    d[a] = step[a] + (a == flatAxis ? 0.0 : kTurn[a]);
                directions.push_back(Math::cast<float>(d / d.length()));
            }
    return directions;
}

/// How far from `from` along the unit vector `e` the box ends; negative when `from` lies beyond it.
float exitDistance(const AABB& box, const vec3f& from, const vec3f& e)
{
    float distance = std::numeric_limits<float>::max();
    for (int a = 0; a < 3; ++a) {
        if (e[a] > 0.0f)
            distance = std::min(distance, (box.max()[a] - from[a]) / e[a]);
        else if (e[a] < 0.0f)
            distance = std::min(distance, (box.min()[a] - from[a]) / e[a]);
    }
    return distance;
}

/// Every crossing of the whole line through `centre` along `d`, found by the watertight ray test of the volume
/// scan conversion (an edge two triangles share is crossed once), sorted by distance.
std::vector<Crossing> crossingsAlong(BVHScene<Record>& scene,
    const std::unordered_map<const Cache*, std::size_t>& surfaceOf, const vec3f& centre, const vec3f& d, float behind)
{
    int smallest = std::abs(d[0]) <= std::abs(d[1]) ? 0 : 1;
    if (std::abs(d[2]) < std::abs(d[smallest]))
        smallest = 2;
    vec3f axis(0.0f, 0.0f, 0.0f);
    axis[smallest] = 1.0f;
    vec3f u = vec3f::crossProduct(axis, d);
    u.normalize();
    const vec3f v = vec3f::crossProduct(d, u);
    for (const auto& cache : scene.m_meshes)
        for (Record& record : cache->m_Surfaces)
            record.prepareRayFrame(u, v, d);

    // The tree's walk looks ahead of the ray's origin only: the ray starts behind everything.
    const vec3f origin = centre - d * behind;
    Ray ray(origin, d);
    float* frame = ray.auxiliary();
    frame[0] = u.dot(origin);
    frame[1] = v.dot(origin);
    frame[2] = d.dot(origin);
    std::vector<BVHScene<Record>::Hit> hits;
    scene.rayIntersectAll(ray, hits);
    std::vector<Crossing> crossings;
    crossings.reserve(hits.size());
    for (const auto& [record, hit] : hits)
        crossings.push_back({ hit.m_Distance - behind, surfaceOf.at(record->meshCache) });
    std::sort(crossings.begin(), crossings.end(),
        [](const Crossing& a, const Crossing& b) { return a.distance < b.distance; });
    return crossings;
}

} // namespace

std::vector<vec3f> defaultFloodSeeds(const AABB& samplingBox, const vec3f& centre,
    const std::vector<FloodSurface>& surfaces, float clearance, int flatAxis)
{
    const std::vector<vec3f> centreOnly { centre };
    const auto used
        = [&surfaces](std::size_t i) { return surfaces[i].mesh && surfaces[i].mesh->getNumTriangles() > 0; };
    // Most solids lie away from the centre: the rays are cast only when a closed one may hold it.
    std::vector<bool> closed(surfaces.size(), false);
    std::vector<bool> known(surfaces.size(), false);
    bool mayHold = false;
    for (std::size_t i = 0; i < surfaces.size() && !mayHold; ++i) {
        if (!used(i) || !surfaces[i].mesh->calculateAABB(surfaces[i].toLocal).isInside(centre))
            continue;
        closed[i] = surfaces[i].mesh->isClosed();
        known[i] = true;
        mayHold = closed[i];
    }
    if (!mayHold)
        return centreOnly;

    BVHScene<Record> scene;
    std::unordered_map<const Cache*, std::size_t> surfaceOf;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        if (!used(i))
            continue;
        if (!known[i])
            closed[i] = surfaces[i].mesh->isClosed();
        auto cache = std::make_shared<Cache>();
        cache->m_Mesh = surfaces[i].mesh;
        cache->m_Transform = surfaces[i].toLocal;
        surfaceOf.emplace(cache.get(), i);
        scene.addMeshCache(std::move(cache));
    }
    scene.buildBVH();

    AABB reach = scene.getRootAABB();
    reach.insertPoint(samplingBox.min());
    reach.insertPoint(samplingBox.max());
    reach.insertPoint(centre);
    const float behind = (reach.max() - reach.min()).length() + 1.0f;

    std::vector<Line> lines;
    std::size_t holding = 0;
    for (const vec3f& d : lineDirections(flatAxis)) {
        Line line { d, crossingsAlong(scene, surfaceOf, centre, d, behind), std::vector<bool>(surfaces.size(), false) };
        std::vector<int> counts(surfaces.size(), 0);
        for (const Crossing& c : line.crossings) {
            ++counts[c.surface];
            if (c.distance < 0.0f)
                line.holdsCentre[c.surface] = !line.holdsCentre[c.surface];
        }
        // A whole line crosses a closed surface an even number of times; one that does not grazed it and cannot
        // tell its inside.
        bool clean = true;
        for (std::size_t i = 0; i < surfaces.size(); ++i) {
            clean = clean && (!closed[i] || counts[i] % 2 == 0);
            line.holdsCentre[i] = closed[i] && line.holdsCentre[i];
        }
        if (!clean)
            continue;
        if (std::find(line.holdsCentre.begin(), line.holdsCentre.end(), true) != line.holdsCentre.end())
            ++holding;
        lines.push_back(std::move(line));
    }
    if (2 * holding <= lines.size())
        return centreOnly;

    // The seeds keep `clearance` from the box and from every surface, so the flood's column, the nearest lattice
    // column to a seed, lies on the same side of every surface as the seed.
    AABB inner = samplingBox;
    for (int a = 0; a < 3; ++a) {
        if (a == flatAxis)
            continue;
        inner.min()[a] += clearance;
        inner.max()[a] -= clearance;
    }
    std::vector<vec3f> seeds;
    for (const Line& line : lines) {
        if (std::find(line.holdsCentre.begin(), line.holdsCentre.end(), true) == line.holdsCentre.end())
            continue;
        for (const float sense : { 1.0f, -1.0f }) {
            const vec3f e = line.direction * sense;
            const float end = exitDistance(inner, centre, e);
            std::vector<bool> inside = line.holdsCentre;
            auto holders = static_cast<std::size_t>(std::count(inside.begin(), inside.end(), true));
            // The stretch begins where the line leaves the last closed surface that holds it and ends at the next
            // surface, closed or open, or at the box.
            float from = -1.0f;
            float to = end;
            const auto count = static_cast<std::ptrdiff_t>(line.crossings.size());
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                const Crossing& c = line.crossings[static_cast<std::size_t>(sense > 0.0f ? k : count - 1 - k)];
                const float along = sense * c.distance;
                if (!(along > 0.0f))
                    continue;
                if (along >= end)
                    break;
                if (holders == 0) {
                    to = along;
                    break;
                }
                if (closed[c.surface]) {
                    inside[c.surface] = !inside[c.surface];
                    holders = inside[c.surface] ? holders + 1 : holders - 1;
                    if (holders == 0)
                        from = along;
                }
            }
            if (holders != 0 || !(to - from >= 2.0f * clearance))
                continue;
            const vec3f seed = centre + e * (0.5f * (from + to));
            ClosestLeafResult nearest(clearance * clearance);
            scene.getClosestLeaf(seed, nearest);
            if (!nearest.found())
                seeds.push_back(seed);
        }
    }
    return seeds.empty() ? centreOnly : seeds;
}

} // namespace Merix::Core
