#include "keyed_node.h"

namespace Merix::Test {

KeyedNode::KeyedNode()
{
    initializeProperties();
}

void KeyedNode::addProperties()
{
    Node::addProperties();
    for (const char* name : { "radius", "density", "enabled", "mode", "count", "label", "position", "velocity" })
        addProperty(QString::fromUtf8(name), QString::fromUtf8(name), QString(), QString(), true);
    Core::PropertyMetaInfo stepOnly(QStringLiteral("step only"), QString(), QString(), false, true, true, true);
    addProperty(QStringLiteral("stepOnly"), stepOnly);
    Core::PropertyMetaInfo* overTemperature = addProperty(
        QStringLiteral("overTemperature"), QStringLiteral("over temperature"), QString(), QString(), true);
    overTemperature->m_KeyframeInfo.m_MappedQuantity = QStringLiteral("temperature");
}

} // namespace Merix::Test
