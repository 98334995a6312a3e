#pragma once

#include "core/scene/manager.h"

namespace Merix::Core {

/// A manager of physical objects. It counts its active objects through their requireSimulationUpdate
/// signals, connected to setRequireSimulation when it creates them (an object already active at creation
/// is counted then).
class PhysicalEntityManager : public Manager
{
    Q_OBJECT

public:
    using Manager::Manager;
    ~PhysicalEntityManager() override;

    /// The number of active objects counted so far.
    int activeObjectCount() const { return m_activeObjects; }

public Q_SLOTS:
    /// One more active object for true, one fewer for false; then requireSimulationChanged(required).
    void setRequireSimulation(bool required);

Q_SIGNALS:
    void requireSimulationChanged(bool required);

private:
    int m_activeObjects = 0;
};

} // namespace Merix::Core
