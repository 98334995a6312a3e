#include "core/fields/vector_field_gridless.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

/// Each thread's smallest support radius starts at the largest double.
struct GridlessLargestRadius
{
    double operator()(int) const { return std::numeric_limits<double>::max(); }
};

} // namespace

VectorFieldGridless::VectorFieldGridless(AbstractVectorFieldStorage* storage)
    : m_storage(storage)
{
    // Reordered with the positions when the tree sorts the cloud.
    m_pointCloud.m_bufferSet.addUniqueBuffer<Math::vec3f>(
        "Velocity", true, &m_velocities, Math::vec3f(0.0f, 0.0f, 0.0f));
}

VectorFieldGridless::~VectorFieldGridless() = default;

void VectorFieldGridless::constructFromPointCloud(const Math::vec3f& offset)
{
    m_pointCloud.m_smoothingFactor = kRadiusFactor;
    const auto count = static_cast<std::size_t>(std::max(0, m_storage->validCount()));
    m_pointCloud.m_bufferSet.resize(count);
    {
        const AbstractVectorFieldStorage::Sample* samples = m_storage->samples().data();
        Math::vec3f* positions = m_pointCloud.m_positions.data();
        Math::vec3f* velocities = m_velocities.data();
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(count, [=](std::size_t i) {
            positions[i] = samples[i].first;
            velocities[i] = samples[i].second + offset;
        });
        list.execute();
    }
    m_pointCloud.buildBVH(kLeafSize);

    m_minSampleSize = std::numeric_limits<double>::max();
    const float* inverseSquares = m_pointCloud.m_smoothingRadii.data();
    ParallelUtils::OpList<unsigned char, GridlessLargestRadius> list(OMP::get_max_threads(), GridlessLargestRadius {});
    list.mapWithLocalData(count, [inverseSquares](std::size_t i, double& smallest) {
        smallest = std::min(smallest, std::sqrt(1.0 / static_cast<double>(inverseSquares[i])));
    });
    list.addFold([this](double& smallest) { m_minSampleSize = std::min(m_minSampleSize, smallest); },
        ParallelUtils::FoldUnordered);
    list.execute();
}

AABB VectorFieldGridless::aabb() const
{
    const BVHNode* root = m_pointCloud.m_bvh.root();
    return root ? root->m_aabb : AABB();
}

void VectorFieldGridless::clearVectorField()
{
    m_pointCloud.m_bufferSet.clear();
    m_pointCloud.m_bvh.clear(false, ParticleBVH::kDefaultBucketSize);
    m_pointCloud.m_bvh.m_container.m_numElements = 0;
}

std::uint64_t VectorFieldGridless::byteSize() const
{
    const ParticleBVH& tree = m_pointCloud.m_bvh;
    std::uint64_t bytes = m_pointCloud.m_bufferSet.byteSize();
    bytes += tree.m_nodes.capacity() * sizeof(BVHNode);
    bytes += tree.m_nodeChunks.capacity() * sizeof(BVHNode*);
    return bytes;
}

} // namespace Merix::Core
