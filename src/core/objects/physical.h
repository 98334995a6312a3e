#pragma once

#include "core/objects/material_provider.h"
#include "core/objects/spatial.h"

namespace Merix::Core {

/// Base of the placed objects that take part in the simulation: fluids, solids, sources and the like. Adds
/// a material, the force fields acting on the object, whether its data is written to disk, and the signal
/// that tells the owning manager when the object starts or stops needing simulation.
class Physical : public Spatial, public MaterialProvider
{
    Q_OBJECT
    Q_PROPERTY(bool cacheData READ cacheData WRITE setCacheData)

public:
    Physical();
    ~Physical() override;

    bool cacheData() const { return m_cacheData; }
    void setCacheData(bool cache) { m_cacheData = cache; }

    /// Hooks for derived classes; empty here.
    virtual void prepareForSimulation();
    virtual void computeStatistics();
    /// Whether new force fields are connected to the object by default.
    virtual bool makeForceFieldDefaultConnection() const;
    /// The material connected to the material slot, or null.
    Material* getMaterial() const override;

    ForceFieldSlot::Input& forceFieldInputSlot() { return m_forceFieldInput; }
    const ForceFieldSlot::Input& forceFieldInputSlot() const { return m_forceFieldInput; }
    MaterialSlot::Input& materialInputSlot() { return m_materialInput; }

    /// The node's behaviour change; a change to active emits requireSimulationUpdate(true), a change away
    /// from active requireSimulationUpdate(false).
    Constants::ReturnType setBehavior(NodeState state) override;

    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

Q_SIGNALS:
    /// True when the object has just become active, false when it has just stopped being active; always in
    /// matching pairs, since managers count the active objects by it.
    void requireSimulationUpdate(bool required);

private:
    ForceFieldSlot::Input m_forceFieldInput;
    MaterialSlot::Input m_materialInput;
    bool m_cacheData = true;
};

} // namespace Merix::Core
