#pragma once

#include "core/rendering/line_geometry.h"
#include "core/utility/line_segment.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

/// A placed copy of a line list for the renderer: the source's vertices transformed once, the
/// source's index array read in place, a line width and one `LineSegment` per index pair. The
/// segments point back at this object, so it is neither copied nor moved; the source must not
/// change while this copy lives.
class TransformedLineGeometry
{
public:
    /// Takes a position and the hit record's flag as a truth value; true ignores a hit there.
    using ClippingFunction = std::function<bool(const Math::vec3f&, bool)>;

    static constexpr float kDefaultLineWidth = 0.01f;

    /// `source` must not be null. Every source vertex is transformed as a point (with the
    /// perspective division of the 4×4 point transform).
    TransformedLineGeometry(std::shared_ptr<const LineGeometry> source, const Math::matrix44f& transform);
    TransformedLineGeometry(const TransformedLineGeometry&) = delete;
    TransformedLineGeometry& operator=(const TransformedLineGeometry&) = delete;

    const LineGeometry& source() const { return *m_pSource; }
    /// The source's index array: two vertex indices per segment.
    const std::vector<std::uint32_t>& indices() const { return m_pSource->indices(); }
    /// The transformed vertex positions, one per source vertex.
    const std::vector<Math::vec3f>& vertices() const { return m_Vertices; }
    const std::vector<LineSegment>& segments() const { return m_Segments; }

    float lineWidth() const { return m_LineWidth; }
    void setLineWidth(float width) { m_LineWidth = width; }

    /// Consulted by every segment hit; the one set at construction ignores nothing.
    ClippingFunction m_ClippingFunction = [](const Math::vec3f&, bool) { return false; };

private:
    std::shared_ptr<const LineGeometry> m_pSource;
    std::vector<Math::vec3f> m_Vertices;
    float m_LineWidth = kDefaultLineWidth;
    std::vector<LineSegment> m_Segments;
};

} // namespace Merix::Core
