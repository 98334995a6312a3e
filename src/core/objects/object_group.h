#pragma once

#include "core/objects/node.h"

#include <vector>

namespace Merix::Core {

/// Gathers scene objects of one category. Membership is the connection between the group's "Hierarchy"
/// output and the member's "Hierarchy" input; the group keeps no list of its own. Groups record no
/// statistics and have no behaviour, so those properties are not offered. No meta-object of its own: scene
/// files and scripts see a group as a node.
class ObjectGroup : public Node
{
public:
    explicit ObjectGroup(PluginFactory* factory);
    ~ObjectGroup() override;

    /// Makes `node` a member. Refused with GroupError, changing nothing, when `node` is already a member,
    /// belongs to another group, is a group with members or this group itself, is the group's scene, or its
    /// category differs from a member's (an object without a factory counts as category 0).
    void addSubObject(Node& node);
    /// Ends the membership of `node`; GroupError when it is no member.
    void removeSubObject(Node& node);
    /// The members in the order they were added.
    std::vector<Node*> listSubObjects() const;

    bool providesStatistics() const override;
    /// Node's properties without the behaviour, statistics and on-screen-display settings.
    void addProperties() override;
};

} // namespace Merix::Core
