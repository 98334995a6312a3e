#include "core/utility/grid/uniform_grid/dense_uniform_grid/dense_uniform_grid.h"

#include <cmath>

namespace Merix::Core {

DenseUniformGrid::~DenseUniformGrid() = default;

std::int64_t DenseUniformGrid::totalNrOfCells() const
{
    return std::int64_t(m_nrOfCells[0]) * m_nrOfCells[1] * m_nrOfCells[2];
}

int DenseUniformGrid::gridCellId(const Math::vec3i& cell) const
{
    // Wrapping arithmetic: valid coordinates of a grid that passed the size check never overflow.
    const std::int64_t id = std::int64_t(cell[0]) + std::int64_t(m_nrOfCells[0]) * cell[1]
        + std::int64_t(m_nrOfCells[0]) * cell[2] * m_nrOfCells[1];
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)));
}

Math::vec3i DenseUniformGrid::computeCellCoordinate(const Math::vec3f& position) const
{
    Math::vec3i cell;
    for (int axis = 0; axis < 3; ++axis) {
        const float difference = position[axis] - m_boundingBox.min()[axis];
        const float scaled = static_cast<float>(static_cast<double>(difference) * m_inverseCellSize);
        // Truncating NaN or a value beyond the int range is undefined: such positions reach no node.
        cell[axis] = (scaled > -2147483520.0f && scaled < 2147483520.0f) ? static_cast<int>(scaled) : -1;
    }
    return cell;
}

Math::vec3f DenseUniformGrid::positionOfCell(const Math::vec3i& cell) const
{
    Math::vec3f position;
    for (int axis = 0; axis < 3; ++axis)
        position[axis] = static_cast<float>(static_cast<double>(static_cast<float>(cell[axis])) * m_cellSize)
            + m_boundingBox.min()[axis];
    return position;
}

bool DenseUniformGrid::ccValid(const Math::vec3i& cell) const
{
    for (int axis = 0; axis < 3; ++axis)
        if (cell[axis] < 0 || cell[axis] >= m_nrOfCells[axis])
            return false;
    return true;
}

} // namespace Merix::Core
