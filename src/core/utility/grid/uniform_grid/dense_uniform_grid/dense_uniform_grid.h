#pragma once

#include "core/utility/aabb.h"
#include "core/utility/grid/uniform_grid/uniform_grid.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

class LineGeometry;

/// A uniform grid that stores every node of a box: node (0, 0, 0) sits on the lower corner, and the counts are
/// nodes per axis. Node assignment depends on the exact rounding of the formulas below (float differences,
/// double scaling, float rounding, truncation).
class DenseUniformGrid : public UniformGrid
{
public:
    DenseUniformGrid() = default;
    DenseUniformGrid(const DenseUniformGrid&) = default;
    DenseUniformGrid& operator=(const DenseUniformGrid&) = default;
    ~DenseUniformGrid() override;

    /// nx * ny * nz, counted in 64 bits.
    std::int64_t totalNrOfCells() const override;
    /// c.x + nx c.y + nx ny c.z.
    int gridCellId(const Math::vec3i& cell) const override;
    /// Per axis: float(float(p - min) * inverse cell size), truncated. A non-finite or out-of-range value gives
    /// -1 on that axis, which no grid holds.
    Math::vec3i computeCellCoordinate(const Math::vec3f& position) const override;
    /// Per axis: float(float(c) * cell size) + min.
    Math::vec3f positionOfCell(const Math::vec3i& cell) const override;
    /// 0 <= c < n on every axis.
    bool ccValid(const Math::vec3i& cell) const override;

    const AABB& boundingBox() const { return m_boundingBox; }
    const Math::vec3i& nrOfCells() const { return m_nrOfCells; }

    /// Draws the grid's cell lines into `lines`.
    void addUniformGridToLineGeometry(LineGeometry* lines) const;

protected:
    AABB m_boundingBox { Math::vec3f::filled(9999.0f), Math::vec3f::filled(-9999.0f) };
    Math::vec3i m_nrOfCells { 0, 0, 0 };
};

} // namespace Merix::Core
