// The solid's scaled surface area and the range of its boundary particles' volume scale.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/aabb.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Merix::Core {

namespace {

struct ZeroArea
{
    double operator()(int) const { return 0.0; }
};

struct VolumeScaleRange
{
    float minimum = std::numeric_limits<float>::max();
    float maximum = -std::numeric_limits<float>::max();
};

struct EmptyRange
{
    VolumeScaleRange operator()(int) const { return {}; }
};

/// What the volume-scale pass reads of one chunk, resolved on the calling thread.
struct ChunkColumns
{
    const Math::vec3f* positions;
    const float* scales;
    std::size_t begin;
    std::size_t end;
};

void logVolumeScale(const SphRigid& solid, const StatisticTypeInfoInterface& type, double value)
{
    if (StatisticRegisterItemBase* item
        = solid.getBaseByIdentifier(StatisticMetaInfo::Identifier("Volume Scale", type))) {
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(value));
    }
}

} // namespace

double SphRigid::getTotalSurfaceArea()
{
    m_LazySurfaceAreaUpdater.prepareAccess();
    return m_totalSurfaceArea;
}

void SphRigid::computeTotalSurfaceArea()
{
    m_totalSurfaceArea = 0.0;
    const IndexedTriMesh& mesh = triangleMesh();
    const std::vector<TriangleIndexed>& triangles = mesh.getTriangles();
    if (triangles.empty())
        return;
    const Math::vec3f* vertices = mesh.getPositions().data();
    const Math::vec3d s = scale();
    const auto scaled = [vertices, s](std::uint32_t i) {
        const Math::vec3f& v = vertices[i];
        return Math::vec3d(static_cast<float>(double(v[0]) * s[0]), static_cast<float>(double(v[1]) * s[1]),
            static_cast<float>(double(v[2]) * s[2]));
    };
    const TriangleIndexed* table = triangles.data();
    ParallelUtils::OpList<unsigned char, ZeroArea> list(OMP::get_max_threads());
    list.mapWithLocalData(triangles.size(), [table, scaled](std::size_t k, double& area) {
        const TriangleIndexed& t = table[k];
        const Math::vec3d a = scaled(t.first);
        const Math::vec3d e1 = scaled(t.second) - a;
        const Math::vec3d e2 = scaled(t.third) - a;
        area += 0.5 * Math::vec3d::crossProduct(e1, e2).length();
    });
    // In thread order, so that one thread count always gives the same sum.
    list.addFold([this](double& area) { m_totalSurfaceArea += area; }, ParallelUtils::FoldOrdered);
    list.execute();
}

void SphRigid::computeMinMaxVolumeScaleFactor()
{
    if (getNumParticles() == 0) {
        m_minVolumeScale = 0.0;
        m_maxVolumeScale = 0.0;
    } else {
        AABB region(
            Math::vec3f(-9999999.0f, -9999999.0f, -9999999.0f), Math::vec3f(9999999.0f, 9999999.0f, 9999999.0f));
        if (scene() && sceneContext()->collider())
            region = sceneContext()->collider()->fluidBoundingBox();
        // The columns are found before the pass: a failed lookup must not happen inside the parallel region.
        std::vector<ChunkColumns> chunks;
        const std::size_t numChunks = getNumParticleChunks();
        chunks.reserve(numChunks);
        for (std::size_t c = 0; c < numChunks; ++c) {
            const ParticleProvider::ParticleChunk chunk = getParticleChunk(c);
            auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
            BufferSet& set = cell->particleSet();
            chunks.push_back({ set.getTypedBuffer<Math::vec3f>("Position")->typedData(),
                set.getTypedBuffer<float>("VolumeScaleFactor")->typedData(), chunk.begin, chunk.end });
        }
        VolumeScaleRange result;
        const ChunkColumns* table = chunks.data();
        ParallelUtils::OpList<unsigned char, EmptyRange> list(OMP::get_max_threads());
        list.mapWithLocalData(chunks.size(), [table, region](std::size_t c, VolumeScaleRange& range) {
            const ChunkColumns& chunk = table[c];
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                const Math::vec3f& p = chunk.positions[i];
                bool inside = true;
                for (int a = 0; a < 3; ++a)
                    inside = inside && region.min()[a] <= p[a] && p[a] <= region.max()[a];
                const float v = chunk.scales[i];
                if (!inside || !std::isfinite(v))
                    continue;
                range.minimum = std::min(range.minimum, v);
                range.maximum = std::max(range.maximum, v);
            }
        });
        list.addFold(
            [&result](VolumeScaleRange& range) {
                result.minimum = std::min(result.minimum, range.minimum);
                result.maximum = std::max(result.maximum, range.maximum);
            },
            ParallelUtils::FoldOrdered);
        list.execute();
        m_minVolumeScale = result.minimum;
        m_maxVolumeScale = result.maximum;
    }
    logVolumeScale(*this, StatisticType::Minimum(), m_minVolumeScale);
    logVolumeScale(*this, StatisticType::Maximum(), m_maxVolumeScale);
}

} // namespace Merix::Core
