#include "core/io/assimp_progress_adapter.h"

#include "core/utility/progress_interface.h"

namespace Merix::Core {

AssimpProgressAdapter::AssimpProgressAdapter(ProgressInterface* progress)
    : m_Progress(progress)
{ }

bool AssimpProgressAdapter::Update(float percentage)
{
    if (!m_Progress)
        return true;
    if (m_Progress->getAbortRequested())
        return false;
    const auto [first, last] = m_Progress->getProgressRange();
    m_Progress->setProgress(
        first + static_cast<int>(static_cast<float>(last - first) * (percentage * 100.0f) / 100.0f));
    return true;
}

} // namespace Merix::Core
