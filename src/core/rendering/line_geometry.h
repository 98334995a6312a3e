#pragma once

#include "core/objects/geometry_provider.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The coloured line-list drawable: vertex positions, one colour per vertex and the index array of
/// segment end points, two indices per segment. Objects hand it to viewers through getDrawables.
class LineGeometry : public GeometryProvider
{
public:
    using Color = Color32;
    /// What getType() answers for a line list.
    static constexpr int kLineList = 1;

    /// Appends one segment with a colour at each end.
    void addLine(const Math::vec3f& from, const Math::vec3f& to, const Color& fromColor, const Color& toColor);
    /// Removes all vertices, colours and lines.
    void clear();
    bool isEmpty() const override { return m_Vertices.empty(); }
    int getType() const override { return kLineList; }

    const std::vector<Math::vec3f>& vertices() const { return m_Vertices; }
    const std::vector<Color>& colors() const { return m_Colors; }
    const std::vector<std::uint32_t>& indices() const { return m_Indices; }

private:
    std::vector<Math::vec3f> m_Vertices;
    std::vector<Color> m_Colors;
    std::vector<std::uint32_t> m_Indices;
};

} // namespace Merix::Core
