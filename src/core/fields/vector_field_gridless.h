#pragma once

#include "core/buffers/buffer_set.h"
#include "core/fields/vector_field_storage.h"
#include "core/volumes/adaptive_point_cloud.h"

namespace Merix::Core {

/// The kept samples as a point cloud with a search tree: a lookup is the kernel-weighted mean of the samples
/// whose support reaches the position, faded into the storage's default value where they thin out.
class VectorFieldGridless : public AbstractVectorField
{
public:
    /// Most samples per leaf of the search tree.
    static constexpr unsigned kLeafSize = 20;
    /// The support radius relative to the neighbour spacing.
    static constexpr double kRadiusFactor = 1.75;

    explicit VectorFieldGridless(AbstractVectorFieldStorage* storage);
    ~VectorFieldGridless() override;

    void constructFromPointCloud(const Math::vec3f& offset) override;
    Math::vec3f lookupVector(const Math::vec3f& position) const override
    {
        return m_pointCloud.lookup(position, m_velocities.data(), m_storage->defaultValue());
    }
    double minSampleSize() const override { return m_minSampleSize; }
    /// The root box of the search tree, which covers every sample's support sphere.
    AABB aabb() const override;
    void clearVectorField() override;
    std::uint64_t byteSize() const override;

    const AdaptivePointCloud& pointCloud() const { return m_pointCloud; }

private:
    AbstractVectorFieldStorage* m_storage;
    AdaptivePointCloud m_pointCloud;
    BufferSet::TypedBufferRef<Math::vec3f> m_velocities;
    double m_minSampleSize = 1.0;
};

} // namespace Merix::Core
