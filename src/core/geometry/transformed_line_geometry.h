#pragma once

#include "core/geometry/line_geometry.h"
#include "core/geometry/line_segment.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Merix::Core {

/// A placed copy of a line list for the renderer: the source's vertices transformed once, the
/// source's index array and colours read in place, a trace width and one `LineSegment` per index
/// pair. The source is not owned: it is a member of its scene object and must outlive this copy and
/// not change while it lives; a changed source needs a new copy. The segments point back at this
/// object, so it is neither copied nor moved.
class TransformedLineGeometry
{
public:
    /// Takes a position and the hit record's flag as a truth value; true ignores a hit there.
    using ClippingFunction = std::function<bool(const Math::vec3f&, bool)>;

    static constexpr float kDefaultTraceWidth = 0.01f;

    /// `source` must not be null. Every source vertex is transformed as a point (with the
    /// perspective division of the 4×4 point transform); a trailing odd index makes no segment.
    /// Both passes are parallel loops of static blocks.
    TransformedLineGeometry(const LineGeometry* source, const Math::matrix44f& transform);
    TransformedLineGeometry(const TransformedLineGeometry&) = delete;
    TransformedLineGeometry& operator=(const TransformedLineGeometry&) = delete;

    const LineGeometry& source() const { return *m_pGeometry; }
    /// The source's index array: two vertex indices per segment.
    const std::vector<std::uint32_t>& indices() const { return m_pGeometry->indices(); }
    /// The transformed vertex positions, one per source vertex.
    const std::vector<Math::vec3f>& vertices() const { return m_WorldVertices; }
    /// Segment k starts at index position 2k of the source.
    const std::vector<LineSegment>& segments() const { return m_Segments; }

    /// The world-space width the tracer intersects every segment with.
    float traceWidth() const { return m_TraceWidth; }
    void setTraceWidth(float width) { m_TraceWidth = width; }

private:
    const LineGeometry* m_pGeometry;
    std::vector<LineSegment> m_Segments;
    std::vector<Math::vec3f> m_WorldVertices;
    float m_TraceWidth = kDefaultTraceWidth;

public:
    /// Consulted by every segment hit; the one set at construction ignores nothing. The scene builder replaces it.
    ClippingFunction m_ClippingFunction = [](const Math::vec3f&, bool) { return false; };
};

} // namespace Merix::Core
