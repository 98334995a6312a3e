#include "core/geometry/assimp_progress_adapter.h"

#include "core/utility/progress_interface.h"

#include <algorithm>
#include <cmath>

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
    // The fraction comes from the loader's own bookkeeping: out-of-range or NaN values would make the
    // float-to-int conversion undefined, so they are pinned to the range (NaN as 0).
    const float fraction = std::isnan(percentage) ? 0.0f : std::clamp(percentage, 0.0f, 1.0f);
    const auto [first, last] = m_Progress->getProgressRange();
    m_Progress->setProgress(first + static_cast<int>(static_cast<float>(last - first) * (fraction * 100.0f) / 100.0f));
    return true;
}

} // namespace Merix::Core
