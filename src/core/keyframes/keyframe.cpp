#include "core/keyframes/keyframe.h"

#include "core/keyframes/curve.h"

#include <cmath>
#include <utility>

namespace Merix::Core {

namespace {

bool timeBefore(double first, double second)
{
    if (std::isnan(first))
        return false;
    return std::isnan(second) || first < second;
}

int rankAtEqualTime(const Keyframe* key)
{
    if (key->isValidLoop())
        return 0;
    return key->isLoop() ? 1 : 2;
}

} // namespace

Keyframe::Keyframe(double time, QVariant value, std::shared_ptr<Curve> curve, bool loop)
    : m_time(time)
    , m_value(std::move(value))
    , m_curve(std::move(curve))
    , m_loop(loop)
{ }

bool KeyframeComparisonFunctor::operator()(const Keyframe* first, const Keyframe* second) const
{
    if (timeBefore(first->time(), second->time()))
        return true;
    if (timeBefore(second->time(), first->time()))
        return false;
    return rankAtEqualTime(first) < rankAtEqualTime(second);
}

} // namespace Merix::Core
