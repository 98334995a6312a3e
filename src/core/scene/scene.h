#pragma once

#include "core/parallel/thread_information.h"
#include "core/scene/node.h"

#include <cstdint>
#include <map>

namespace Merix::Core {

/// The scene. For now it holds what the thread-count settings need (its own thread count, whether it
/// asks for one, and the `ThreadInformation` that combines them with the process default) and its node
/// table, which the walks over the scene's stored data follow.
class Scene : public Node
{
    Q_OBJECT
    Q_PROPERTY(bool individualNrOfThreads READ individualNrOfThreads WRITE setIndividualNrOfThreads)
    Q_PROPERTY(int threads READ threads WRITE setThreads)

public:
    Scene();

    bool individualNrOfThreads() const { return m_IndividualNrOfThreads; }
    /// Stores the flag and recomputes the scene's thread count.
    void setIndividualNrOfThreads(bool individual);
    int threads() const { return m_Threads; }
    /// Stores `threads` clamped to between 1 and the processor count and recomputes the thread count.
    void setThreads(int threads);

    ThreadInformation& threadInformation() { return m_ThreadInformation; }
    const ThreadInformation& threadInformation() const { return m_ThreadInformation; }

    /// The scene's nodes by unique id, in ascending id order; the scene does not own them.
    const std::map<uint32_t, Node*>& nodes() const { return m_Nodes; }
    /// Enters `node` under its unique id; a second node with the same id is refused (critical message
    /// and std::invalid_argument), since it would hide the first from every walk.
    void addNode(Node* node);
    /// Removes `node` from the table; a node that is not in it changes nothing.
    void removeNode(Node* node);

private:
    ThreadInformation m_ThreadInformation;
    bool m_IndividualNrOfThreads = false;
    int m_Threads = 1;
    std::map<uint32_t, Node*> m_Nodes;
};

} // namespace Merix::Core
