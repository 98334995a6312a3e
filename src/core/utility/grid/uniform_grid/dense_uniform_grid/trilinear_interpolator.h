#pragma once

#include "core/utility/math/vec.h"

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

class TrilinearInterpolationGrid;

/// Visits the eight lattice corners around a position with their trilinear weights; a subclass decides what a
/// corner contributes (interpolationStep with a cell and a weight).
class TrilinearInterpolator
{
public:
    TrilinearInterpolator(float gridSize, const Math::vec3f& offset) { setGridSizeAndOffset(gridSize, offset); }
    TrilinearInterpolator(const TrilinearInterpolator&) = default;
    TrilinearInterpolator& operator=(const TrilinearInterpolator&) = default;
    virtual ~TrilinearInterpolator() = default;

    void setGridSizeAndOffset(float gridSize, const Math::vec3f& offset)
    {
        m_gridSize = gridSize;
        m_inverseGridSize = 1.0f / gridSize;
        m_scaledOffset = offset * m_inverseGridSize;
    }

    /// Per axis 1 - f for corner 0 and f for corner 1, f the fractional part of the local position.
    static float computeWeight(const Math::vec3i& corner, const Math::vec3f& local, const Math::vec3f& localFloor)
    {
        float factors[3];
        for (int axis = 0; axis < 3; ++axis) {
            const float c = static_cast<float>(corner[axis]);
            factors[axis] = (1.0f - 2.0f * c) * localFloor[axis] + (1.0f - c) + (2.0f * c - 1.0f) * local[axis];
        }
        return (factors[0] * factors[1]) * factors[2];
    }

    /// The corners in the order (0,0,0), (0,0,1), ..., (1,1,1), first component outermost.
    virtual void interpolate(const Math::vec3f& position)
    {
        const Math::vec3f local = position * m_inverseGridSize - m_scaledOffset;
        const Math::vec3f localFloor(std::floor(local[0]), std::floor(local[1]), std::floor(local[2]));
        const Math::vec3i base(
            static_cast<int>(localFloor[0]), static_cast<int>(localFloor[1]), static_cast<int>(localFloor[2]));
        for (int x = 0; x < 2; ++x)
            for (int y = 0; y < 2; ++y)
                for (int z = 0; z < 2; ++z)
                    interpolationStep(base, Math::vec3i(x, y, z), local, localFloor);
    }

    /// What one corner contributes; a usable interpolator overrides it.
    virtual void interpolationStep(const Math::vec3i&, float)
    {
        throw std::runtime_error("TrilinearInterpolator::interpolationStep: Override it!");
    }

    virtual void interpolationStep(
        const Math::vec3i& base, const Math::vec3i& corner, const Math::vec3f& local, const Math::vec3f& localFloor)
    {
        interpolationStep(base + corner, computeWeight(corner, local, localFloor));
    }

    float gridSize() const { return m_gridSize; }
    float inverseGridSize() const { return m_inverseGridSize; }
    const Math::vec3f& scaledOffset() const { return m_scaledOffset; }

protected:
    float m_gridSize = 1.0f;
    float m_inverseGridSize = 1.0f;
    Math::vec3f m_scaledOffset { 0.0f, 0.0f, 0.0f };
};

/// Accumulates the grid's node values at the corners, weighted; corners outside the grid count as zero values
/// with their full weight.
template <class T>
class TrilinearGridInterpolator : public TrilinearInterpolator
{
public:
    TrilinearGridInterpolator(float gridSize, const Math::vec3f& offset, const TrilinearInterpolationGrid* grid)
        : TrilinearInterpolator(gridSize, offset)
        , m_grid(grid)
    { }

    using TrilinearInterpolator::interpolationStep;
    void interpolationStep(const Math::vec3i& cell, float weight) override;

    T m_accumulated {};
    float m_weightSum = 0.0f;
    const TrilinearInterpolationGrid* m_grid = nullptr;
};

} // namespace Merix::Core
