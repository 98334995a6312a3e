#pragma once

#include "core/utility/math/vec.h"

#include <memory>
#include <vector>

class btCollisionShape;
class btStridingMeshInterface;

namespace Merix::Core {

/// A solid's collision shape for the Bullet coupling with every Bullet object it is made of: the child shapes
/// and triangle-mesh interfaces the main shape refers to, and the main shape. Destroyed main shape first, mesh
/// interfaces next, children last, so that no shape outlives what it points into. Move-only; the Bullet types
/// are complete only in the sources that build shapes.
class BulletPointers
{
public:
    BulletPointers();
    ~BulletPointers();
    BulletPointers(BulletPointers&& other) noexcept;
    BulletPointers& operator=(BulletPointers&& other) noexcept;
    BulletPointers(const BulletPointers&) = delete;
    BulletPointers& operator=(const BulletPointers&) = delete;

    /// Moves the main shape (if any) into the children and makes a new compound shape (dynamic tree on, no
    /// reserved children) the main shape, with the old main shape as its one child at `offset`, unrotated.
    void wrapInCompound(const Math::vec3f& offset);

    // Declared in reverse order of destruction.
    std::vector<std::unique_ptr<btCollisionShape>> m_childShapes;
    std::vector<std::unique_ptr<btStridingMeshInterface>> m_meshInterfaces;
    std::unique_ptr<btCollisionShape> m_shape;
};

} // namespace Merix::Core
