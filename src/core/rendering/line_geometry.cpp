#include "core/rendering/line_geometry.h"

namespace Merix::Core {

void LineGeometry::addLine(const Math::vec3f& from, const Math::vec3f& to, const Color& fromColor, const Color& toColor)
{
    const auto first = static_cast<std::uint32_t>(m_Vertices.size());
    m_Vertices.push_back(from);
    m_Vertices.push_back(to);
    m_Colors.push_back(fromColor);
    m_Colors.push_back(toColor);
    m_Indices.push_back(first);
    m_Indices.push_back(first + 1);
}

void LineGeometry::clear()
{
    m_Vertices.clear();
    m_Colors.clear();
    m_Indices.clear();
}

} // namespace Merix::Core
