#pragma once

#include "core/scene/manager.h"

namespace Merix::Core {

class Node;

/// The manager of the simulated objects.
class SimulationManager : public Manager
{
    Q_OBJECT

public:
    explicit SimulationManager(QObject* parent = nullptr);
    ~SimulationManager() override;

    /// The rigid-body world in use (not owned); null when there is none.
    Node* rigidBodyWorld() const { return m_pRigidBodyWorld; }
    void setRigidBodyWorld(Node* world) { m_pRigidBodyWorld = world; }

private:
    Node* m_pRigidBodyWorld = nullptr;
};

} // namespace Merix::Core
