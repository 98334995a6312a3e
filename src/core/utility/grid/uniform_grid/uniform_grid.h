#pragma once

#include "core/utility/grid/grid.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// A grid of equal cubic cells: the cell size and its reciprocal, and the cell addressing that every uniform
/// grid answers.
class UniformGrid : public virtual Grid
{
public:
    UniformGrid() = default;
    UniformGrid(const UniformGrid&) = default;
    UniformGrid& operator=(const UniformGrid&) = default;
    ~UniformGrid() override;

    virtual double cellSize() const { return m_cellSize; }
    virtual double inverseCellSize() const { return m_inverseCellSize; }
    /// Stores `size` and 1 / `size`.
    virtual void setCellSize(double size);
    /// Number of cells (nodes) the grid holds.
    virtual std::int64_t totalNrOfCells() const = 0;
    /// The linear id of a cell coordinate.
    virtual int gridCellId(const Math::vec3i& cell) const = 0;
    /// gridCellId(computeCellCoordinate(position)).
    virtual int computeCellId(const Math::vec3f& position) const;
    virtual Math::vec3i computeCellCoordinate(const Math::vec3f& position) const = 0;
    virtual Math::vec3f positionOfCell(const Math::vec3i& cell) const = 0;
    /// Whether the coordinate lies inside the grid.
    virtual bool ccValid(const Math::vec3i& cell) const = 0;

protected:
    // 0.1 as a float, widened: the size a new grid is created with.
    double m_cellSize = static_cast<double>(0.1f);
    double m_inverseCellSize = 1.0 / static_cast<double>(0.1f);
};

} // namespace Merix::Core
