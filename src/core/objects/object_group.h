#pragma once

#include "core/objects/node.h"

namespace Merix::Core {

/// Groups objects; its members connect to its "Hierarchy" output. Its behaviour is not built yet.
class ObjectGroup : public Node
{
    Q_OBJECT

public:
    explicit ObjectGroup(PluginFactory* factory) { setFactory(factory); }
};

} // namespace Merix::Core
