#pragma once

#include "core/utility/math/vec.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace Merix::Core {

class DartGrid;
struct TriangleIndexed;

/// Poisson-disk sampling of triangle surfaces by dart throwing: darts are drawn by area from logarithmic bins
/// of sub-triangles, evaluated in parallel batches of up to 256 and merged in task order on one thread, so no
/// two points end up closer than the radius and the result is the same for any number of threads. Works in
/// radius units against the shared dart grid; points already in the grid block darts.
class PoissonMeshSampling
{
public:
    using Engine = std::linear_congruential_engine<std::uint_fast32_t, 16807, 0, 2147483647>;

    /// A usable input triangle in radius units.
    struct BarycentricTriangle
    {
        Math::vec3f getPointOnTriangle(const Math::vec2f& uv) const
        {
            return m_origin + m_edge1 * uv[0] + m_edge2 * uv[1];
        }

        std::uint32_t m_triangleIndex = 0;
        Math::vec3f m_origin;
        Math::vec3f m_edge1;
        Math::vec3f m_edge2;
        float m_area = 0.0f;
    };

    /// The image of the unit triangle under (u, v) → offset + scale·(u, v) in a triangle's barycentric plane.
    struct SubTriangle
    {
        /// The coordinates in the whole triangle; leaving it through float error is reported and kept.
        Math::vec2f getOriginalBarycentricCoordinates(const Math::vec2f& uv) const;
        Math::vec3f getP1() const;
        Math::vec3f getP2() const;
        Math::vec3f getP3() const;
        float computeArea();
        /// The four half-scale pieces; the last is the inverted middle one.
        std::array<SubTriangle, 4> splitIntoSubTriangles() const;

        float m_scale = 1.0f;
        Math::vec2f m_offset;
        const BarycentricTriangle* m_triangle = nullptr;
        float m_area = 0.0f;
    };

    /// Sub-triangles whose areas lie within a factor of two.
    struct LogBin
    {
        void addTriangle(const SubTriangle& triangle);
        void removeTriangle(std::vector<SubTriangle>::iterator triangle);
        std::vector<SubTriangle>::iterator chooseRandomTriangleUniform(Engine& engine);
        /// Area-weighted by rejection against the upper bound.
        std::vector<SubTriangle>::iterator chooseRandomTriangle(Engine& engine);

        float m_lowerBound = 0.0f;
        float m_upperBound = 0.0f;
        float m_totalArea = 0.0f;
        std::vector<SubTriangle> m_triangles;
    };

    struct DartTask
    {
        SubTriangle m_triangle;
        Math::vec2f m_coordinates;
    };

    struct DartResult
    {
        SubTriangle m_triangle;
        Math::vec3f m_point;
        Math::vec2f m_coordinates;
        bool m_accepted = false;
        std::vector<SubTriangle> m_children;
    };

    /// A position's triangle and its barycentric coordinates there.
    using BarycentricSample = std::pair<std::uint32_t, Math::vec2f>;

    explicit PoissonMeshSampling(std::shared_ptr<DartGrid> grid);

    const std::shared_ptr<DartGrid>& grid() const { return m_grid; }

    /// The bin of a piece: floor(log2(largestArea / area)), the float logarithm truncated, at most 63.
    static std::size_t binIndex(float largestArea, float area);
    /// Uniform over the unit triangle from two draws.
    static Math::vec2f generateRandomBarycentricCoordinates(Engine& engine);
    /// Pieces of at least `minArea` whose edges are all at most √maxEdgeLengthSquared, splitting as needed.
    static void subdivideTriangleRecursively(
        const SubTriangle& triangle, float maxEdgeLengthSquared, float minArea, std::vector<SubTriangle>& out);

    /// Samples the triangles of vertices × scale; positions are appended in those scaled coordinates, each with
    /// its (triangle index, barycentric coordinates) in `outBarycentric`. Either output may be null. A triangle
    /// naming a vertex beyond `vertices` is refused with a critical message and std::out_of_range before
    /// anything is sampled.
    void sampleTriangles(const std::vector<TriangleIndexed>& triangles, const std::vector<Math::vec3f>& vertices,
        const Math::vec3f& scale, float radius, std::vector<Math::vec3f>* outPositions,
        std::vector<BarycentricSample>* outBarycentric);

private:
    std::shared_ptr<DartGrid> m_grid;
};

} // namespace Merix::Core
