#pragma once

#include "core/scene/physical_entity_manager.h"

#include <cstddef>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class SphLiquidSolver;

/// The manager of the liquids, the other particle solvers and the sources; a child of the simulation
/// manager. Besides its built-in factories it registers those of the solver plug-in libraries.
class SphLiquidManager : public PhysicalEntityManager
{
    Q_OBJECT

public:
    explicit SphLiquidManager(Manager* parent = nullptr);
    ~SphLiquidManager() override;

    /// The built-in factories, then the plug-in libraries of "<plug-in directory>/solver"; true.
    bool init(PluginTable& pluginTable) override;
    /// "FluidData"
    QString cachePathSuffix() const override;
    /// Physical objects are counted while active; particle solvers are announced as liquids.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    bool deleteObject(Node* node, bool deleteData) override;

    /// The particle solvers among the objects, in creation order.
    std::vector<ParticleSolver*> particleSolvers() const;
    /// The particle solvers that are liquids.
    std::vector<SphLiquidSolver*> fluids() const;
    std::size_t numberOfTotalParticles() const;
};

/// Connects `b` (a source, a mesher, an open boundary plane) to `a` when `a` is the only liquid of type T
/// that allows default connections; true when a connection was made. The receiving slots of the liquids are
/// not built yet, so nothing is connected.
template <class T>
bool makeDefaultConnectionsFromSolver(Node* a, Node* b, SphLiquidManager* manager);

extern template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
class SolidVolumeSolver;
extern template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
