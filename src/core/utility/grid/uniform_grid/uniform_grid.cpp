#include "core/utility/grid/uniform_grid/uniform_grid.h"

namespace Merix::Core {

UniformGrid::~UniformGrid() = default;

void UniformGrid::setCellSize(double size)
{
    m_cellSize = size;
    m_inverseCellSize = 1.0 / size;
}

int UniformGrid::computeCellId(const Math::vec3f& position) const
{
    return gridCellId(computeCellCoordinate(position));
}

} // namespace Merix::Core
