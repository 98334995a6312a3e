#pragma once

#include "core/objects/geometry_provider.h"
#include "core/utility/color32.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class AABB;
class OBB;

/// The coloured line-list drawable: vertex positions, one colour per vertex and the index array of
/// segment end points, two indices per segment. Objects hand it to viewers through getDrawables.
///
/// Owners rebuild it on demand: clear, set a current colour, append, and for lists filled in object space a
/// final transformVertices. Every appending operation takes its base (the vertex count before the call), appends
/// its vertices with their colours, then its index pairs as base + i offsets, then marks the change flag once;
/// clear, setCurrentColor, addPoint, addBoxLineIndices and transformVertices do not mark it. Callers rely on
/// vertex base + i being the i-th vertex listed.
class LineGeometry : public GeometryProvider
{
public:
    using Color = Color32;
    /// What getType() answers for a line list.
    static constexpr int kLineList = 1;

    /// Appends one segment in the current colour.
    void addLine(const Math::vec3f& from, const Math::vec3f& to);
    /// Appends one segment with a colour at each end; the current colour is left at `toColor`.
    void addLine(const Math::vec3f& from, const Math::vec3f& to, const Color& fromColor, const Color& toColor);
    /// Appends the polyline through `points`, point i in `colors[i]`: one segment per consecutive pair; the current
    /// colour is neither used nor changed. A colour count other than the point count ("positions and colors must
    /// have the same size!"), then fewer than two points ("At least two vertices must be provided!"), is refused
    /// with a critical message and std::runtime_error before anything is appended.
    void addLine(const std::vector<Math::vec3f>& points, const std::vector<Color>& colors);
    /// Points are not part of a line list: changes nothing and marks nothing.
    void addPoint(const Math::vec3f& position);
    /// Removes all vertices, colours and lines (capacity kept); the current colour, the widths and the observers
    /// stay, and nothing is marked.
    void clear();
    /// True when the list holds no segment; vertices without segments count as empty.
    bool isEmpty() const override { return m_Indices.empty(); }
    int getType() const override { return kLineList; }

    /// Red, green and blue, nominally 0 to 1, each clamped by clampColor; alpha 255.
    void setCurrentColor(const Math::vec3f& rgb);
    void setCurrentColor(const Math::vec4f& rgba);
    const Color& currentColor() const { return m_CurrentColor; }
    /// The eight corners in the current colour (corner c takes the maximum in x for bit 2 of c, in y for bit 1,
    /// in z for bit 0) and the twelve edges of addBoxLineIndices.
    void addAABB(const AABB& box);
    /// The eight corners OBB::getCorner gives for 0 to 7, in the current colour, and the twelve edges of
    /// addBoxLineIndices.
    void addOBB(const OBB& box);
    /// The twelve edges of a box whose corners are `base` to `base` + 7, each pair of corners that differ in one
    /// bit, lower corner first, sorted by lower then upper corner. No vertex is appended and nothing is marked;
    /// the caller appends the corners first.
    void addBoxLineIndices(std::uint32_t base);
    /// An arrow in the current colour: the shaft from `from` to `to` (vertices base, base + 1), then three head
    /// lines from the tip to points 120 degrees apart on a circle of `headRadius` about the shaft, `headLength`
    /// behind the tip. A shaft shorter than 1e-6 logs and throws "Normalizing a zero vector is undefined"
    /// (std::domain_error) with the shaft already appended and nothing marked.
    void addArrow(const Math::vec3f& from, const Math::vec3f& to, float headRadius, float headLength);
    /// Every node of a grid of `cells` cells of edge `spacing` from `origin` (x outermost, z innermost, bounds
    /// included) in the current colour, each followed by its lines to the next node along x, y and z. A negative
    /// count on any axis appends nothing, yet marks the flag.
    void addUniformGrid(const Math::vec3f& origin, const Math::vec3i& cells, float spacing);
    /// Replaces every vertex by M·(p, 1) divided by its homogeneous coordinate; colours and lines stay. One
    /// parallel region, static blocks of vertices.
    void transformVertices(const Math::matrix44f& transform);

    /// Marked after every appending operation, and by a changed line width.
    DirtyFlag& dirtyFlag() { return m_DirtyFlag; }

    /// The width viewers draw the lines with; 1 by default.
    float lineWidth() const { return m_LineWidth; }
    /// Marks the change flag when the width differs from the current one.
    void setLineWidth(float width);
    /// A second drawing value carried for viewers (10 by default); nothing in the engine reads it.
    float secondDisplayValue() const { return m_SecondDisplayValue; }

    /// A colour component as a byte: component × 255 truncated toward zero, limited to 255. A product that is
    /// not above 0 (NaN included) gives 0, so no conversion ever leaves the integer range.
    static std::uint8_t clampColor(float component);

    const std::vector<Math::vec3f>& vertices() const { return m_Vertices; }
    const std::vector<Color>& colors() const { return m_Colors; }
    const std::vector<std::uint32_t>& indices() const { return m_Indices; }

private:
    /// Reaches the arrays as stored, for checks of lists that the operations above never build (an odd index).
    friend struct LineGeometryAccess;

    /// Appends `position` in the current colour and returns its index.
    std::uint32_t appendVertex(const Math::vec3f& position);
    void appendLine(std::uint32_t a, std::uint32_t b);
    std::uint32_t vertexCount() const { return static_cast<std::uint32_t>(m_Vertices.size()); }

    // Declared in this order so that the change flag goes first on destruction: observers learn of it before the
    // arrays are freed.
    std::vector<Math::vec3f> m_Vertices;
    std::vector<Color> m_Colors;
    std::vector<std::uint32_t> m_Indices;
    Color m_CurrentColor { 0, 0, 0, 255 };
    float m_LineWidth = 1.0f;
    float m_SecondDisplayValue = 10.0f;
    DirtyFlag m_DirtyFlag;
};

} // namespace Merix::Core
