// The outflow domain's accounting of the volume the area sources on its "FlowRate" output emit again: members of
// the outflow defined with the sources they read.

#include "core/domains/outflow_domain.h"

#include "core/sources/area_source.h"
#include "core/sources/source_area.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

double OutflowDomain::volumeToEmit(double weight) const
{
    // Without an active source area the share would be infinite or undefined.
    if (!(m_totalSourceArea > 0.0))
        return 0.0;
    const double share = weight / m_totalSourceArea * m_volumeToEmit;
    return std::isfinite(share) ? share : 0.0;
}

void OutflowDomain::prepareSourceEmission()
{
    m_totalSourceArea = 0.0;
    double emitted = 0.0;
    m_flowRateSlot.forEachConnectedObject([this, &emitted](AreaSource* source) {
        emitted += source->emittedVolume();
        if (source->active() && source->sourceArea())
            m_totalSourceArea += source->sourceArea()->getSourceArea();
    });
    m_volumeToEmit = std::max(m_deletedVolume - emitted, 0.0);
}

} // namespace Merix::Core
