#include "core/geometry/line_geometry.h"

#include "core/parallel/omp_wrappers.h"
#include "core/utility/aabb.h"
#include "core/utility/error_reporting.h"
#include "core/utility/grid/uniform_grid/dense_uniform_grid/dense_uniform_grid.h"
#include "core/utility/math/quat.h"
#include "core/utility/obb.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

/// Below this length an arrow has no direction.
constexpr float kMinArrowLength = 1e-6f;

} // namespace

void LineGeometry::addLine(const Math::vec3f& from, const Math::vec3f& to)
{
    const std::uint32_t first = appendVertex(from);
    appendVertex(to);
    appendLine(first, first + 1);
    m_DirtyFlag.setDirty();
}

void LineGeometry::addLine(const Math::vec3f& from, const Math::vec3f& to, const Color& fromColor, const Color& toColor)
{
    m_CurrentColor = fromColor;
    const std::uint32_t first = appendVertex(from);
    m_CurrentColor = toColor;
    appendVertex(to);
    appendLine(first, first + 1);
    m_DirtyFlag.setDirty();
}

void LineGeometry::addLine(const std::vector<Math::vec3f>& points, const std::vector<Color>& colors)
{
    if (points.size() != colors.size())
        throwCritical<std::runtime_error>("positions and colors must have the same size!");
    if (points.size() < 2)
        throwCritical<std::runtime_error>("At least two vertices must be provided!");
    const std::uint32_t first = vertexCount();
    m_Vertices.insert(m_Vertices.end(), points.begin(), points.end());
    m_Colors.insert(m_Colors.end(), colors.begin(), colors.end());
    m_Indices.reserve(m_Indices.size() + 2 * (points.size() - 1));
    for (std::uint32_t i = 0; i + 1 < points.size(); ++i)
        appendLine(first + i, first + i + 1);
    m_DirtyFlag.setDirty();
}

void LineGeometry::addPoint(const Math::vec3f&) { }

void LineGeometry::setLineWidth(float width)
{
    if (width == m_LineWidth)
        return;
    m_LineWidth = width;
    m_DirtyFlag.setDirty();
}

void LineGeometry::clear()
{
    m_Vertices.clear();
    m_Colors.clear();
    m_Indices.clear();
}

std::uint8_t LineGeometry::clampColor(float component)
{
    const float product = component * 255.0f;
    // Converting NaN or a value outside the integer range is undefined; both ends are settled first.
    if (!(product > 0.0f))
        return 0;
    if (product >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(product);
}

void LineGeometry::setCurrentColor(const Math::vec3f& rgb)
{
    m_CurrentColor = Color(clampColor(rgb[0]), clampColor(rgb[1]), clampColor(rgb[2]), 255);
}

void LineGeometry::setCurrentColor(const Math::vec4f& rgba)
{
    m_CurrentColor = Color(clampColor(rgba[0]), clampColor(rgba[1]), clampColor(rgba[2]), clampColor(rgba[3]));
}

std::uint32_t LineGeometry::appendVertex(const Math::vec3f& position)
{
    const auto index = static_cast<std::uint32_t>(m_Vertices.size());
    m_Vertices.push_back(position);
    m_Colors.push_back(m_CurrentColor);
    return index;
}

void LineGeometry::appendLine(std::uint32_t a, std::uint32_t b)
{
    m_Indices.push_back(a);
    m_Indices.push_back(b);
}

void LineGeometry::addAABB(const AABB& box)
{
    const std::uint32_t first = vertexCount();
    const Math::vec3f& lo = box.min();
    const Math::vec3f& hi = box.max();
    for (int c = 0; c < 8; ++c) {
        const float bx = static_cast<float>((c >> 2) & 1);
        const float by = static_cast<float>((c >> 1) & 1);
        const float bz = static_cast<float>(c & 1);
        appendVertex(
            Math::vec3f(lo[0] + bx * (hi[0] - lo[0]), lo[1] + by * (hi[1] - lo[1]), lo[2] + bz * (hi[2] - lo[2])));
    }
    addBoxLineIndices(first);
    m_DirtyFlag.setDirty();
}

void LineGeometry::addOBB(const OBB& box)
{
    const std::uint32_t first = vertexCount();
    for (int c = 0; c < 8; ++c)
        appendVertex(box.getCorner(c));
    addBoxLineIndices(first);
    m_DirtyFlag.setDirty();
}

void LineGeometry::addBoxLineIndices(std::uint32_t base)
{
    static constexpr std::uint32_t kEdges[12][2] = { { 0, 1 }, { 0, 2 }, { 0, 4 }, { 1, 3 }, { 1, 5 }, { 2, 3 },
        { 2, 6 }, { 3, 7 }, { 4, 5 }, { 4, 6 }, { 5, 7 }, { 6, 7 } };
    for (const auto& edge : kEdges)
        appendLine(base + edge[0], base + edge[1]);
}

void LineGeometry::addArrow(const Math::vec3f& from, const Math::vec3f& to, float headRadius, float headLength)
{
    const std::uint32_t first = appendVertex(from);
    appendVertex(to);
    appendLine(first, first + 1);

    const Math::vec3f d = to - from;
    const float length = d.length();
    if (length < kMinArrowLength)
        throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
    const Math::vec3f n = d / length;

    // The coordinate axis in which the shaft has its smallest component gives a perpendicular.
    const int candidate = std::abs(n[0]) > std::abs(n[1]) ? 1 : 0;
    const int axis = std::abs(n[candidate]) > std::abs(n[2]) ? 2 : candidate;
    Math::vec3f e(0.0f, 0.0f, 0.0f);
    e[axis] = 1.0f;
    const Math::vec3f p = Math::vec3f::crossProduct(n, e);
    const float pLength = p.length();
    if (pLength < kMinArrowLength)
        throwCritical<std::domain_error>("Normalizing a zero vector is undefined");
    Math::vec3f r[3];
    r[0] = p / pLength * headRadius;

    // A third of a turn about the shaft.
    const float nLength = n.length();
    const Math::vec3f axisPart = nLength > 0.0f ? n * 0.86602545f / nLength : n;
    Math::quatf q(0.49999997f, axisPart);
    q.normalize();
    const Math::quatf qConjugate = q.conjugated();
    for (int k = 1; k < 3; ++k)
        r[k] = (q * Math::quatf(0.0f, r[k - 1]) * qConjugate).vectorPart();

    for (int k = 0; k < 3; ++k) {
        const std::uint32_t head = appendVertex(to + r[k] - n * headLength);
        appendLine(first + 1, head);
    }
    m_DirtyFlag.setDirty();
}

void LineGeometry::addUniformGrid(const Math::vec3f& origin, const Math::vec3i& cells, float spacing)
{
    const int cx = cells[0];
    const int cy = cells[1];
    const int cz = cells[2];
    if (cx >= 0 && cy >= 0 && cz >= 0) {
        const auto nodes
            = static_cast<std::size_t>(cx + 1) * static_cast<std::size_t>(cy + 1) * static_cast<std::size_t>(cz + 1);
        m_Vertices.reserve(m_Vertices.size() + nodes);
        m_Colors.reserve(m_Colors.size() + nodes);
        m_Indices.reserve(m_Indices.size() + 6 * nodes);
    }
    // Node strides along x and y; z is the innermost loop.
    const auto strideX = static_cast<std::uint32_t>((cy + 1) * (cz + 1));
    const auto strideY = static_cast<std::uint32_t>(cz + 1);
    for (int i = 0; i <= cx; ++i)
        for (int j = 0; j <= cy; ++j)
            for (int k = 0; k <= cz; ++k) {
                const std::uint32_t v = appendVertex(Math::vec3f(origin[0] + static_cast<float>(i) * spacing,
                    origin[1] + static_cast<float>(j) * spacing, origin[2] + static_cast<float>(k) * spacing));
                if (i < cx)
                    appendLine(v, v + strideX);
                if (j < cy)
                    appendLine(v, v + strideY);
                if (k < cz)
                    appendLine(v, v + 1);
            }
    m_DirtyFlag.setDirty();
}

void LineGeometry::transformVertices(const Math::matrix44f& transform)
{
    Math::vec3f* const vertices = m_Vertices.data();
    const long long count = static_cast<long long>(m_Vertices.size());
#pragma omp parallel for schedule(static) default(none) shared(transform, vertices, count)
    for (long long i = 0; i < count; ++i)
        vertices[i] = transform * vertices[i];
}

// A dense grid draws its cells into a line list here, beside the list, so the grids stay below the geometry.
void DenseUniformGrid::addUniformGridToLineGeometry(LineGeometry* lines) const
{
    lines->addUniformGrid(m_boundingBox.min(), m_nrOfCells, static_cast<float>(m_cellSize));
}

} // namespace Merix::Core
