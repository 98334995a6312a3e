#pragma once

#include "core/objects/manager.h"
#include "core/utility/constants.h"

namespace Merix::Core {

class Physical;
class Spatial;

/// Base of the managers of physical objects (liquids, solids). It counts how many of its objects require
/// simulation through their requireSimulationUpdate signals, and reports objects that appear and disappear.
class PhysicalEntityManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~PhysicalEntityManager() override;

    /// The require-simulation count: the active objects counted so far.
    int activeObjectCount() const { return m_activeObjects; }

Q_SIGNALS:
    void requireSimulationChanged(bool required);
    void physicalObjectCreated(Merix::Core::Constants::ObjectType type, Merix::Core::Spatial* object);
    void physicalObjectDeleted(Merix::Core::Constants::ObjectType type, Merix::Core::Spatial* object);

public Q_SLOTS:
    /// One more for true, one fewer for false; then requireSimulationChanged(required).
    void setRequireSimulation(bool required);
    /// The count is above 0.
    bool requireSimulation() const { return m_activeObjects > 0; }

protected:
    /// Follows a new object's behaviour from now on (counting it at once when it is active) and, with a
    /// kind, announces it with physicalObjectCreated.
    void followPhysicalObject(Physical* object, Constants::ObjectType type);
    /// The reverse of followPhysicalObject for an object leaving the manager.
    void unfollowPhysicalObject(Physical* object, Constants::ObjectType type);

private:
    int m_activeObjects = 0;
};

} // namespace Merix::Core
