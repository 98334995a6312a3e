#pragma once

#include "core/spatial/collider.h"

namespace Merix::Core {

/// The collider built on bounding volume hierarchies; it takes liquids, solids and simulation boundaries.
class BVHCollider : public Collider
{
    Q_OBJECT

public:
    /// Named `name`; the collider keeps no factory.
    explicit BVHCollider(const QString& name);
    ~BVHCollider() override;

    int inputObjectTypes() const override;
};

} // namespace Merix::Core
