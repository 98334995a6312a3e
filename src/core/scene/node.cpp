#include "core/scene/node.h"

namespace Merix::Core {

Node::Node() = default;

Node::~Node() = default;

QString Node::absoluteCacheDir() const
{
    return {};
}

} // namespace Merix::Core
