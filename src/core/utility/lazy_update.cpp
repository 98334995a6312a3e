#include "core/utility/lazy_update.h"

#include <utility>

namespace Merix::Core {

LazyUpdate::LazyUpdate(std::function<void()> updateFunction)
    : m_UpdateFunction(std::move(updateFunction))
{ }

void LazyUpdate::prepareAccess()
{
    if (!m_Dirty)
        return;
    // Lowers the bit on every way out of the update, the exceptional one included.
    struct LowerOnExit
    {
        bool& dirty;
        ~LowerOnExit() { dirty = false; }
    } guard { m_Dirty };
    m_UpdateFunction();
}

} // namespace Merix::Core
