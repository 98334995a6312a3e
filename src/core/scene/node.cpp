#include "core/scene/node.h"

namespace Merix::Core {

Node::Node(QObject* parent)
    : Object(parent)
{ }

Node::~Node() = default;

QString Node::absoluteCacheDir() const
{
    return {};
}

} // namespace Merix::Core
