#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// The walks over an octree: every minimal face between two leaves and every minimal edge shared by
/// four leaves (the cell, face and edge procedures of octree dual contouring), a post-order walk and
/// point location. `NodePtr` points to the node base, `InnerPtr` to the inner-node type; a node offers
/// the kind byte `m_type` (1 inner, 2 empty leaf, 4 grid leaf), its cell `m_area` (`m_level`,
/// `m_worldMin`, `m_worldSize`), and an inner node `child(i)` for i = 4x + 2y + z (may be null).
///
/// Visitors are template arguments called synchronously: faces as (lo, hi, dir), edges as
/// (q0, q1, q2, q3, dir) with q = 2·side(a) + side(b) for the two other axes a < b. A walk enters only
/// nodes whose kind shares a bit with the type mask, to which the inner kind 1 is always added; plain recursion, no
/// heap use.
template <typename NodePtr, typename InnerPtr>
class GenericOctreeTraversal
{
public:
    /// Every minimal face and edge strictly inside the subtree of `node`.
    template <typename FaceVisitor, typename EdgeVisitor>
    static void forEachFaceAndEdge(NodePtr node, int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        // Inner nodes always take part, so a mask of leaf kinds alone still descends from the root.
        mask |= 1;
        if (!present(node, mask) || !inner(node))
            return;
        NodePtr c[8];
        children(node, c);
        minEdge<0>(c[0], c[1], c[2], c[3], mask, edge);
        minEdge<1>(c[0], c[1], c[4], c[5], mask, edge);
        minEdge<2>(c[0], c[2], c[4], c[6], mask, edge);
        minEdge<2>(c[1], c[3], c[5], c[7], mask, edge);
        minEdge<1>(c[2], c[3], c[6], c[7], mask, edge);
        minEdge<0>(c[4], c[5], c[6], c[7], mask, edge);
        cellFaces<true>(c, mask, face, edge);
        for (NodePtr child : c)
            forEachFaceAndEdge(child, mask, face, edge);
    }

    /// Every minimal face strictly inside the subtree of `node`; no edges.
    template <typename FaceVisitor>
    static void forEachFace(NodePtr node, int mask, const FaceVisitor& face)
    {
        mask |= 1;
        if (!present(node, mask) || !inner(node))
            return;
        NodePtr c[8];
        children(node, c);
        const NoEdge none;
        cellFaces<false>(c, mask, face, none);
        for (NodePtr child : c)
            forEachFace(child, mask, face);
    }

    template <typename FaceVisitor, typename EdgeVisitor>
    static void forEachMinFaceX(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        minFace<0, true>(lo, hi, mask | 1, face, edge);
    }
    template <typename FaceVisitor, typename EdgeVisitor>
    static void forEachMinFaceY(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        minFace<1, true>(lo, hi, mask | 1, face, edge);
    }
    template <typename FaceVisitor, typename EdgeVisitor>
    static void forEachMinFaceZ(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        minFace<2, true>(lo, hi, mask | 1, face, edge);
    }
    template <typename FaceVisitor>
    static void forEachMinFaceX(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face)
    {
        minFace<0, false>(lo, hi, mask | 1, face, NoEdge());
    }
    template <typename FaceVisitor>
    static void forEachMinFaceY(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face)
    {
        minFace<1, false>(lo, hi, mask | 1, face, NoEdge());
    }
    template <typename FaceVisitor>
    static void forEachMinFaceZ(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face)
    {
        minFace<2, false>(lo, hi, mask | 1, face, NoEdge());
    }

    template <typename EdgeVisitor>
    static void forEachMinEdgeX(NodePtr q0, NodePtr q1, NodePtr q2, NodePtr q3, int mask, const EdgeVisitor& edge)
    {
        minEdge<0>(q0, q1, q2, q3, mask | 1, edge);
    }
    template <typename EdgeVisitor>
    static void forEachMinEdgeY(NodePtr q0, NodePtr q1, NodePtr q2, NodePtr q3, int mask, const EdgeVisitor& edge)
    {
        minEdge<1>(q0, q1, q2, q3, mask | 1, edge);
    }
    template <typename EdgeVisitor>
    static void forEachMinEdgeZ(NodePtr q0, NodePtr q1, NodePtr q2, NodePtr q3, int mask, const EdgeVisitor& edge)
    {
        minEdge<2>(q0, q1, q2, q3, mask | 1, edge);
    }

    /// Post-order: children (those at `minLevel` or above) before their parent; matching nodes are
    /// handed to the visitor cast to T.
    template <typename T, typename Visitor>
    static void bottomUp(NodePtr node, int mask, int minLevel, const Visitor& visitor)
    {
        if (!node)
            return;
        if (inner(node)) {
            for (int i = 0; i < 8; ++i) {
                NodePtr child = static_cast<InnerPtr>(node)->child(i);
                if (child && static_cast<int>(child->m_area.m_level) >= minLevel)
                    bottomUp<T>(child, mask, minLevel, visitor);
            }
        }
        if ((node->m_type & mask) != 0)
            visitor(static_cast<T>(node));
    }

    /// The leaf whose closed box holds `p`, or null; a point on a shared face goes to the lower child.
    static NodePtr findLeaf(NodePtr node, const float* p)
    {
        if (!node)
            return nullptr;
        while (inner(node)) {
            NodePtr next = nullptr;
            for (int i = 0; i < 8 && !next; ++i) {
                NodePtr child = static_cast<InnerPtr>(node)->child(i);
                if (child && contains(child, p))
                    next = child;
            }
            if (!next)
                return nullptr;
            node = next;
        }
        return contains(node, p) ? node : nullptr;
    }

private:
    struct NoEdge
    {
        void operator()(NodePtr, NodePtr, NodePtr, NodePtr, std::uint8_t) const { }
    };

    static bool present(NodePtr n, int mask) { return n && (n->m_type & mask) != 0; }
    static bool leaf(NodePtr n) { return (n->m_type & 6) != 0; }
    static bool inner(NodePtr n) { return (n->m_type & 1) != 0; }

    static void children(NodePtr node, NodePtr (&c)[8])
    {
        for (int i = 0; i < 8; ++i)
            c[i] = static_cast<InnerPtr>(node)->child(i);
    }

    /// The child `i` of an inner node, or the leaf itself standing in for it.
    static NodePtr sub(NodePtr n, int i) { return inner(n) ? static_cast<InnerPtr>(n)->child(i) : n; }

    static bool contains(NodePtr n, const float* p)
    {
        for (int a = 0; a < 3; ++a) {
            const float lo = n->m_area.m_worldMin[a];
            if (!(lo <= p[a] && p[a] <= lo + n->m_area.m_worldSize))
                return false;
        }
        return true;
    }

    template <bool WithEdges, typename FaceVisitor, typename EdgeVisitor>
    static void cellFaces(NodePtr (&c)[8], int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        minFace<0, WithEdges>(c[0], c[4], mask, face, edge);
        minFace<1, WithEdges>(c[0], c[2], mask, face, edge);
        minFace<2, WithEdges>(c[0], c[1], mask, face, edge);
        minFace<0, WithEdges>(c[1], c[5], mask, face, edge);
        minFace<1, WithEdges>(c[1], c[3], mask, face, edge);
        minFace<0, WithEdges>(c[2], c[6], mask, face, edge);
        minFace<2, WithEdges>(c[2], c[3], mask, face, edge);
        minFace<0, WithEdges>(c[3], c[7], mask, face, edge);
        minFace<1, WithEdges>(c[4], c[6], mask, face, edge);
        minFace<2, WithEdges>(c[4], c[5], mask, face, edge);
        minFace<1, WithEdges>(c[5], c[7], mask, face, edge);
        minFace<2, WithEdges>(c[6], c[7], mask, face, edge);
    }

    template <int Dir, bool WithEdges, typename FaceVisitor, typename EdgeVisitor>
    static void minFace(NodePtr lo, NodePtr hi, int mask, const FaceVisitor& face, const EdgeVisitor& edge)
    {
        if (!present(lo, mask) || !present(hi, mask))
            return;
        if (leaf(lo) && leaf(hi)) {
            face(lo, hi, static_cast<std::uint8_t>(Dir));
            return;
        }
        // Children next to the face: lo's upper side, hi's lower side, in sub-face order.
        constexpr int kLo[3][4] = { { 4, 5, 6, 7 }, { 2, 3, 6, 7 }, { 1, 3, 5, 7 } };
        constexpr int kHi[3][4] = { { 0, 1, 2, 3 }, { 0, 1, 4, 5 }, { 0, 2, 4, 6 } };
        for (int k = 0; k < 4; ++k)
            minFace<Dir, WithEdges>(sub(lo, kLo[Dir][k]), sub(hi, kHi[Dir][k]), mask, face, edge);
        if constexpr (WithEdges) {
            auto l = [&](int i) { return sub(lo, i); };
            auto h = [&](int i) { return sub(hi, i); };
            if constexpr (Dir == 0) {
                minEdge<1>(l(4), l(5), h(0), h(1), mask, edge);
                minEdge<2>(l(4), l(6), h(0), h(2), mask, edge);
                minEdge<2>(l(5), l(7), h(1), h(3), mask, edge);
                minEdge<1>(l(6), l(7), h(2), h(3), mask, edge);
            } else if constexpr (Dir == 1) {
                minEdge<0>(l(2), l(3), h(0), h(1), mask, edge);
                minEdge<2>(l(2), h(0), l(6), h(4), mask, edge);
                minEdge<2>(l(3), h(1), l(7), h(5), mask, edge);
                minEdge<0>(l(6), l(7), h(4), h(5), mask, edge);
            } else {
                minEdge<0>(l(1), h(0), l(3), h(2), mask, edge);
                minEdge<1>(l(1), h(0), l(5), h(4), mask, edge);
                minEdge<1>(l(3), h(2), l(7), h(6), mask, edge);
                minEdge<0>(l(5), h(4), l(7), h(6), mask, edge);
            }
        }
    }

    template <int Dir, typename EdgeVisitor>
    static void minEdge(NodePtr q0, NodePtr q1, NodePtr q2, NodePtr q3, int mask, const EdgeVisitor& edge)
    {
        if (!present(q0, mask) || !present(q1, mask) || !present(q2, mask) || !present(q3, mask))
            return;
        if (leaf(q0) && leaf(q1) && leaf(q2) && leaf(q3)) {
            edge(q0, q1, q2, q3, static_cast<std::uint8_t>(Dir));
            return;
        }
        // Per half along Dir, the child of each quadrant's node that touches the edge segment.
        constexpr int kChild[3][2][4] = {
            { { 3, 2, 1, 0 }, { 7, 6, 5, 4 } },
            { { 5, 4, 1, 0 }, { 7, 6, 3, 2 } },
            { { 6, 4, 2, 0 }, { 7, 5, 3, 1 } },
        };
        for (int half = 0; half < 2; ++half) {
            const int* c = kChild[Dir][half];
            minEdge<Dir>(sub(q0, c[0]), sub(q1, c[1]), sub(q2, c[2]), sub(q3, c[3]), mask, edge);
        }
    }
};

} // namespace Merix::Core
