#include "core/geometry/transformed_line_geometry.h"

namespace Merix::Core {

TransformedLineGeometry::TransformedLineGeometry(const LineGeometry* source, const Math::matrix44f& transform)
    : m_pGeometry(source)
{
    const std::vector<Math::vec3f>& sourceVertices = m_pGeometry->vertices();
    const Math::vec3f* const from = sourceVertices.data();
    const long long vertexCount = static_cast<long long>(sourceVertices.size());
    m_WorldVertices.resize(sourceVertices.size());
    Math::vec3f* const to = m_WorldVertices.data();
#pragma omp parallel for schedule(static) default(none) shared(transform, from, to, vertexCount)
    for (long long i = 0; i < vertexCount; ++i)
        to[i] = transform * from[i];

    const long long segmentCount = static_cast<long long>(m_pGeometry->indices().size() / 2);
    m_Segments.assign(static_cast<std::size_t>(segmentCount), LineSegment(this, 0));
    LineSegment* const segments = m_Segments.data();
#pragma omp parallel for schedule(static) default(none) shared(segments, segmentCount)
    for (long long k = 0; k < segmentCount; ++k)
        segments[k] = LineSegment(this, static_cast<std::uint32_t>(2 * k));
}

} // namespace Merix::Core
