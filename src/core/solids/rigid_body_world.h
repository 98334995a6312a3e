#pragma once

#include "core/objects/node.h"

#include <cstdint>

namespace Merix::Core {

class RigidManager;

/// The exchangeable solver of the solids' motion. It has the fixed unique id 53, is not entered in the scene's
/// node table and is owned by the rigid manager, which calls it at fixed points of every step: the time-step
/// limit, the explicit-force pass, the implicit forces once the liquids' pressure is known, the integration.
class RigidBodyWorld : public Node
{
    Q_OBJECT

public:
    static constexpr std::uint32_t kUniqueId = 53;

    explicit RigidBodyWorld(RigidManager* manager);
    ~RigidBodyWorld() override;

    RigidManager* rigidManager() const { return m_rigidManager; }

    /// The node's properties with "behavior" hidden: a world has no behaviour to choose.
    void addProperties() override;
    /// Worlds are not offered to scripts.
    bool exposedToPython() const override;

    virtual void setDefaultValues() = 0;
    /// Discards the solver state and rebuilds it from the current solids.
    virtual void reset() = 0;
    /// The largest step the world allows; the largest finite double when it sets no limit.
    virtual double requiredTimestep() const = 0;
    virtual void updateExplicitForces(double dt) = 0;
    /// Coupling and contact forces once the liquids' pressure accelerations are known.
    virtual void updateImplicitForces(double dt) = 0;
    /// Advances the solids the world moves by `dt`.
    virtual void integrate(double dt) = 0;

private:
    RigidManager* m_rigidManager;
};

} // namespace Merix::Core
