#include "core/rendering/transformed_line_geometry.h"

#include <utility>

namespace Merix::Core {

TransformedLineGeometry::TransformedLineGeometry(
    std::shared_ptr<const LineGeometry> source, const Math::matrix44f& transform)
    : m_pSource(std::move(source))
{
    const std::vector<Math::vec3f>& sourceVertices = m_pSource->vertices();
    m_Vertices.reserve(sourceVertices.size());
    for (const Math::vec3f& vertex : sourceVertices)
        m_Vertices.push_back(transform * vertex);

    const auto indexCount = static_cast<std::uint32_t>(m_pSource->indices().size());
    m_Segments.reserve(indexCount / 2);
    for (std::uint32_t position = 0; position + 1 < indexCount; position += 2)
        m_Segments.emplace_back(this, position);
}

} // namespace Merix::Core
