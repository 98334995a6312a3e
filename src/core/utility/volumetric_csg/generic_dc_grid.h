#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core {

/// The integer lattice of an octree in world space, with the parameters of vertex placement and
/// simplification that the extraction reads through it.
class GenericDCGrid
{
public:
    virtual ~GenericDCGrid() = default;

    /// p * m_cellSize + m_origin per axis (multiply, then add).
    Math::vec3f getRealPos(const Math::vec3i& p) const
    {
        Math::vec3f result;
        for (int i = 0; i < 3; ++i)
            result[i] = static_cast<float>(p[i]) * m_cellSize + m_origin[i];
        return result;
    }

    float m_cellSize = 1.0f;
    float m_invCellSize = 1.0f;
    Math::vec3f m_origin;
    std::int32_t m_maxVertexIterations = 20;
    float m_maxError = 0.001f;
    float m_maxNormalDeviation = 0.001f;
    float m_vertexTolerance = 0.0001f;
    bool m_ensureTopologicalSafety = true;
    bool m_triangulateConcaveQuadsCorrectly = false;
    bool m_simplifyBottomUp = false;
    float m_normalGroupingThreshold = 0.1f;
};

} // namespace Merix::Core
