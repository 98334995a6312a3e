#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The coloured line-list drawable: vertex positions, one colour per vertex and the index array of
/// segment end points, two indices per segment.
class LineGeometry
{
public:
    /// 8-bit RGBA.
    using Color = Math::vec4ub;

    /// Appends one segment with a colour at each end.
    void addLine(const Math::vec3f& from, const Math::vec3f& to, const Color& fromColor, const Color& toColor);
    /// Removes all vertices, colours and lines.
    void clear();
    bool isEmpty() const { return m_Vertices.empty(); }

    const std::vector<Math::vec3f>& vertices() const { return m_Vertices; }
    const std::vector<Color>& colors() const { return m_Colors; }
    const std::vector<std::uint32_t>& indices() const { return m_Indices; }

private:
    std::vector<Math::vec3f> m_Vertices;
    std::vector<Color> m_Colors;
    std::vector<std::uint32_t> m_Indices;
};

} // namespace Merix::Core
