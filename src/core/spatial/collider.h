#pragma once

#include "core/objects/node.h"
#include "core/utility/constants.h"

#include <vector>

namespace Merix::Core {

class Spatial;

/// The scene's neighbour search over liquids, solids and simulation boundaries. Objects subscribe by kind;
/// the search structures themselves are not built yet, so the update operations do nothing.
class Collider : public Node
{
    Q_OBJECT

public:
    /// The three switches of a neighbour update.
    struct ColliderUpdateFlags
    {
        bool first = false;
        bool second = false;
        bool third = false;
    };

    Collider();
    ~Collider() override;

    /// Constants::ObjectType flags of the kinds the collider takes; none here.
    virtual int inputObjectTypes() const;
    /// Adds `object` to the list of its kind; a second subscription of the same object changes nothing.
    void subscribeObject(Constants::ObjectType type, Spatial* object);
    void unsubscribeObject(Constants::ObjectType type, Spatial* object);
    /// Subscribes this collider's liquids and simulation boundaries to `other`.
    void copyColliderValues(Collider* other) const;

    const std::vector<Spatial*>& fluids() const { return m_fluids; }
    const std::vector<Spatial*>& rigids() const { return m_rigids; }
    const std::vector<Spatial*>& simulationBoundaries() const { return m_boundaries; }

    /// A particle object asks for the next grid update to run (its positions or order changed).
    void requestUpdate() { m_updateRequired = true; }
    bool updateRequired() const { return m_updateRequired; }

    virtual void updateGridForSimulation(double time, bool distributed);
    virtual void updateGridForPostprocessing(double time);
    virtual void updateNeighbors(double time, const ColliderUpdateFlags& flags);
    virtual void reset();

private:
    /// The list of a single kind; null for kinds the collider does not keep.
    std::vector<Spatial*>* subscriptions(Constants::ObjectType type);

    std::vector<Spatial*> m_fluids;
    std::vector<Spatial*> m_rigids;
    std::vector<Spatial*> m_boundaries;
    bool m_updateRequired = false;
};

} // namespace Merix::Core
