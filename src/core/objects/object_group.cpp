#include "core/objects/object_group.h"

#include "core/objects/plugin_factory.h"
#include "core/utility/exceptions.h"

#include <algorithm>

namespace Merix::Core {

namespace {

int categoryOf(const Node& node)
{
    return node.factory() ? static_cast<int>(node.factory()->objectType()) : 0;
}

} // namespace

ObjectGroup::ObjectGroup(PluginFactory* factory)
{
    setFactory(factory);
}

ObjectGroup::~ObjectGroup() = default;

void ObjectGroup::addSubObject(Node& node)
{
    const std::vector<Node*> members = listSubObjects();
    if (std::find(members.begin(), members.end(), &node) != members.end())
        throw GroupError("The given object is already part of this group.");
    if (node.hierarchyInput().size() != 0)
        throw GroupError("The given object is already part of another object.");
    // An empty group would pass every other test for itself and become its own member and parent.
    if (node.hierarchyOutput().size() != 0 || &node == this)
        throw GroupError("Subgroups are currently not supported.");
    if (sceneContext() && &node == &sceneContext()->sceneNode())
        throw GroupError("Scene can not be added to a group.");
    const int category = categoryOf(node);
    for (const Node* member : members) {
        if (categoryOf(*member) != category)
            throw GroupError("Objects are not of the same category.");
    }
    ConnectionSlotInterface::connect(&hierarchyOutput(), &node.hierarchyInput());
}

void ObjectGroup::removeSubObject(Node& node)
{
    if (!hierarchyOutput().isConnectedTo(node.hierarchyInput()))
        throw GroupError("The given object is not part of this group.");
    ConnectionSlotInterface::disconnect(&hierarchyOutput(), &node.hierarchyInput());
}

std::vector<Node*> ObjectGroup::listSubObjects() const
{
    std::vector<Node*> members;
    members.reserve(hierarchyOutput().size());
    hierarchyOutput().forEachConnectedObject([&members](Node* member) { members.push_back(member); });
    return members;
}

bool ObjectGroup::providesStatistics() const
{
    return false;
}

void ObjectGroup::addProperties()
{
    Node::addProperties();
    for (const char* name : { "behavior", "trackStatistics", "osdPosition", "statistics", "timings", "showOsdInVideo",
             "trackMemory", "liveCsvExport", "storeStatisticsPerSubstep" })
        removeProperty(QString::fromLatin1(name));
}

} // namespace Merix::Core
