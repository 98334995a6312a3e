#include "core/objects/physical.h"

namespace Merix::Core {

Physical::Physical()
    : m_forceFieldInput(this, this)
    , m_materialInput(this, this)
{
    addBuiltInSlot(&m_forceFieldInput);
    addBuiltInSlot(&m_materialInput);
}

Physical::~Physical() = default;

void Physical::prepareForSimulation() { }

void Physical::computeStatistics() { }

bool Physical::makeForceFieldDefaultConnection() const
{
    return true;
}

Material* Physical::getMaterial() const
{
    if (m_materialInput.size() == 0)
        return nullptr;
    return static_cast<TypedConnectionSlot<Material, Node>*>(m_materialInput.getConnection(0))->getSlotObject();
}

Constants::ReturnType Physical::setBehavior(NodeState state)
{
    const NodeState old = behavior();
    const Constants::ReturnType result = Spatial::setBehavior(state);
    if (result == Constants::ReturnType::ReturnSuccess) {
        if (state == NodeState::active)
            Q_EMIT requireSimulationUpdate(true);
        else if (old == NodeState::active)
            Q_EMIT requireSimulationUpdate(false);
    }
    return result;
}

void Physical::addProperties()
{
    PropertyMetaInfo* info = addProperty(QStringLiteral("cacheData"), QStringLiteral("cache data"),
        QStringLiteral("General"), QStringLiteral("Defines if the data of the object is written to disk."), false);
    info->m_Visibility = Visibility::Advanced;
    Spatial::addProperties();
}

void Physical::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Physics"), false);
}

} // namespace Merix::Core
