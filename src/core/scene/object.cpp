#include "core/scene/object.h"

namespace Merix::Core {

Object::Object(QObject* parent)
    : QObject(parent)
{ }

void Object::setStatisticsChanged()
{
    m_statisticsChanged = true;
    m_osdChanged = true;
}

} // namespace Merix::Core
