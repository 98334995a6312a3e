#include "core/utility/volumetric_csg/triangle_lookup_table.h"

namespace Merix::Core {

using Math::vec3i;

namespace {

// Where corner c of a mask goes under a quarter turn about x and about y.
constexpr std::uint8_t kTurnX[8] = { 1, 3, 0, 2, 5, 7, 4, 6 };
constexpr std::uint8_t kTurnY[8] = { 4, 0, 6, 2, 5, 1, 7, 3 };

struct BaseConfig
{
    std::uint8_t mask;
    std::uint8_t count;
    std::uint8_t edges[5][3];
};

// One mask of each rotation class but the empty and the full cube, triangles as edge numbers.
constexpr BaseConfig kBaseConfigs[21] = {
    { 0x01, 1, { { 1, 0, 4 } } },
    { 0x03, 2, { { 1, 0, 8 }, { 1, 8, 9 } } },
    { 0x06, 4, { { 0, 9, 4 }, { 0, 2, 9 }, { 5, 8, 9 }, { 5, 9, 2 } } },
    { 0x07, 3, { { 1, 2, 9 }, { 2, 5, 9 }, { 5, 8, 9 } } },
    { 0x0F, 2, { { 10, 1, 2 }, { 1, 10, 9 } } },
    { 0x16, 5, { { 0, 1, 4 }, { 2, 5, 8 }, { 2, 8, 9 }, { 2, 9, 6 }, { 2, 6, 3 } } },
    { 0x17, 4, { { 2, 5, 6 }, { 2, 6, 3 }, { 5, 9, 6 }, { 5, 8, 9 } } },
    { 0x18, 2, { { 8, 5, 10 }, { 6, 3, 1 } } },
    { 0x19, 5, { { 6, 10, 8 }, { 6, 8, 4 }, { 3, 5, 10 }, { 3, 0, 5 }, { 3, 10, 6 } } },
    { 0x1B, 4, { { 10, 0, 5 }, { 6, 3, 9 }, { 10, 9, 3 }, { 10, 3, 0 } } },
    { 0x1D, 4, { { 6, 3, 2 }, { 6, 2, 4 }, { 4, 10, 8 }, { 4, 2, 10 } } },
    { 0x1E, 4, { { 2, 10, 3 }, { 3, 10, 6 }, { 1, 4, 0 }, { 10, 9, 6 } } },
    { 0x1F, 3, { { 3, 9, 6 }, { 3, 10, 9 }, { 2, 10, 3 } } },
    { 0x3C, 4, { { 3, 2, 10 }, { 3, 10, 11 }, { 9, 8, 0 }, { 1, 9, 0 } } },
    { 0x3D, 3, { { 3, 2, 10 }, { 3, 10, 11 }, { 4, 9, 8 } } },
    { 0x3F, 2, { { 3, 2, 10 }, { 3, 10, 11 } } },
    { 0x69, 4, { { 3, 6, 1 }, { 4, 9, 8 }, { 10, 11, 7 }, { 0, 5, 2 } } },
    { 0x6B, 3, { { 10, 11, 7 }, { 3, 6, 1 }, { 0, 5, 2 } } },
    { 0x6F, 2, { { 10, 11, 7 }, { 3, 6, 1 } } },
    { 0x7E, 2, { { 10, 11, 7 }, { 1, 4, 0 } } },
    { 0x7F, 1, { { 10, 11, 7 } } },
};

std::uint8_t turnMask(std::uint8_t mask, const std::uint8_t (&turn)[8])
{
    unsigned result = 0;
    for (int c = 0; c < 8; ++c)
        if ((mask >> c) & 1u)
            result |= 1u << turn[c];
    return static_cast<std::uint8_t>(result);
}

/// Corner c of the cube [-1, 1]^3.
constexpr int cornerCoordinate(int corner, int axis)
{
    return ((corner >> (2 - axis)) & 1) ? 1 : -1;
}

vec3i midpoint(const DirectedEdge& edge)
{
    vec3i p;
    for (int axis = 0; axis < 3; ++axis)
        p[axis] = axis == edge.axis ? 0 : cornerCoordinate(edge.corner, axis);
    return p;
}

} // namespace

const TLT& TLT::getSingleton()
{
    static const TLT instance;
    return instance;
}

vec3i TLT::rotateVectorX(const vec3i& v)
{
    return vec3i(v[0], v[2], -v[1]);
}

vec3i TLT::rotateVectorY(const vec3i& v)
{
    return vec3i(-v[2], v[1], v[0]);
}

void TLT::addBaseConfig(std::uint8_t mask, const std::vector<GenericTriangle<vec3i>>& triangles, int depth)
{
    if (depth > 5)
        return;
    const std::uint8_t turnedX = turnMask(mask, kTurnX);
    if (m_triangles[turnedX].empty())
        for (const GenericTriangle<vec3i>& triangle : triangles)
            m_triangles[turnedX].push_back(triangle.transform(&TLT::rotateVectorX));
    addBaseConfig(turnedX, m_triangles[turnedX], depth + 1);
    const std::uint8_t turnedY = turnMask(mask, kTurnY);
    if (m_triangles[turnedY].empty())
        for (const GenericTriangle<vec3i>& triangle : triangles)
            m_triangles[turnedY].push_back(triangle.transform(&TLT::rotateVectorY));
    addBaseConfig(turnedY, m_triangles[turnedY], depth + 1);
}

TLT::TLT()
{
    for (int e = 0; e < 12; ++e)
        m_cubeEdges[e] = kCubeEdgeTable[e];
    for (const DirectedEdge& edge : m_cubeEdges)
        m_edgeIndexAt.emplace(midpoint(edge), edge.index);
    for (const DirectedEdge& edge : m_cubeEdges)
        m_edgeCornersAt.emplace(midpoint(edge),
            std::make_pair(edge.corner, static_cast<std::uint8_t>(edge.corner | (1u << (2 - edge.axis)))));

    for (const BaseConfig& config : kBaseConfigs) {
        for (int t = 0; t < config.count; ++t)
            m_triangles[config.mask].emplace_back(midpoint(kCubeEdgeTable[config.edges[t][0]]),
                midpoint(kCubeEdgeTable[config.edges[t][1]]), midpoint(kCubeEdgeTable[config.edges[t][2]]));
        addBaseConfig(config.mask, m_triangles[config.mask], 0);
    }

    for (int mask = 0; mask < 256; ++mask)
        for (const GenericTriangle<vec3i>& triangle : m_triangles[mask])
            m_edgeTriangles[mask].emplace_back(
                m_edgeIndexAt.at(triangle[0]), m_edgeIndexAt.at(triangle[1]), m_edgeIndexAt.at(triangle[2]));
}

} // namespace Merix::Core
