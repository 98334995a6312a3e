#include "core/scene/manager.h"

namespace Merix::Core {

Manager::Manager(QObject* parent)
    : QObject(parent)
{ }

Manager::~Manager() = default;

QString Manager::absoluteCacheDir() const
{
    return {};
}

} // namespace Merix::Core
