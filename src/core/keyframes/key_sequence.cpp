#include "core/keyframes/key_sequence.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/spline_interpolation.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QMetaType>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// Keys without a curve hold their value, as if their curve were a step.
const Curve& curveOrStep(const std::shared_ptr<Curve>& curve)
{
    static const StepCurve kStep;
    if (curve)
        return *curve;
    return kStep;
}

/// Takes ownership of an integration result at once.
std::pair<std::shared_ptr<Curve>, double> integrateSegment(
    const Curve& curve, double duration, double startValue, double endValue)
{
    const std::pair<Curve*, double> result = curve.integrate(duration, startValue, endValue);
    return { std::shared_ptr<Curve>(result.first), result.second };
}

/// The pairwise interpolation from (startTime, startValue) to (endTime, endValue); the start value's
/// type decides: booleans and integers step, floating-point values follow the curve.
QVariant interpolateBetween(double startTime, const QVariant& startValue, double endTime, const QVariant& endValue,
    const Curve& curve, double time)
{
    if (endTime <= startTime) {
        logCritical("Keys have equal times or wrong ordering!");
        endTime = startTime + KeySequence::kTimeEpsilon;
    }
    switch (startValue.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        return startValue;
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(
            curve.interpolate(endTime - startTime, time - startTime, startValue.toDouble(), endValue.toDouble()));
    default:
        throwCritical<std::runtime_error>("Unsupported datatype in JXCurve::interpolate");
    }
}

} // namespace

KeySequence::KeySequence()
    : m_defaultCurve(std::make_shared<LinearCurve>())
    , m_loopValidationObserver(std::make_shared<DirtyFlag::Observer>())
    , m_smoothingObserver(std::make_shared<DirtyFlag::Observer>())
{
    m_changed.addObserver(m_smoothingObserver);
    m_changed.addObserver(m_loopValidationObserver);
    m_loopValidationObserver->m_Dirty = false;
}

KeySequence::~KeySequence() = default;

void KeySequence::setDefaultCurve(std::shared_ptr<Curve> curve)
{
    m_defaultCurve = std::move(curve);
}

// Editing -----------------------------------------------------------------------------------------

std::shared_ptr<Keyframe> KeySequence::createKeyframe(
    double time, const QVariant& value, const std::shared_ptr<Curve>& curve)
{
    auto key = std::make_shared<Keyframe>(time, value, curve);
    addKeyframe(key);
    return key;
}

std::shared_ptr<Keyframe> KeySequence::createKeyframe(double time, const QVariant& value)
{
    return createKeyframe(time, value, m_defaultCurve);
}

std::shared_ptr<Keyframe> KeySequence::createLoopKeyframe(double time, const QVariant& value)
{
    std::shared_ptr<Keyframe> key = createKeyframe(time, value);
    key->m_loop = true;
    sortKeys();
    return key;
}

void KeySequence::addKeyframe(const std::shared_ptr<Keyframe>& key)
{
    MERIX_SOFT_ASSERT(key);
    if (!key)
        return;
    m_changed.setDirty();
    if (m_keys.empty() || (!key->m_loop && key->m_time >= m_keys.back()->m_time)) {
        m_keys.push_back(key);
        return;
    }
    m_keys.insert(std::upper_bound(m_keys.begin(), m_keys.end(), key, KeyframeComparisonFunctor()), key);
}

std::shared_ptr<Keyframe> KeySequence::createOrOverwriteKeyframe(double time, const QVariant& value, double tolerance)
{
    std::shared_ptr<Keyframe> nearest = findNearestKey(time);
    if (nearest && std::abs(nearest->m_time - time) < tolerance) {
        nearest->m_time = time;
        nearest->m_value = value;
        m_changed.setDirty();
        return nearest;
    }
    return createKeyframe(time, value);
}

std::shared_ptr<Keyframe> KeySequence::createOrOverwriteKeyframe(const std::shared_ptr<Keyframe>& key, double tolerance)
{
    m_changed.setDirty();
    // The key may be the caller's own reference to a list element: keep it alive across the removal.
    const std::shared_ptr<Keyframe> given = key;
    std::shared_ptr<Keyframe> removed = removeKeyframe(given->m_time, tolerance);
    addKeyframe(given);
    return removed;
}

void KeySequence::removeKeyframe(Keyframe* key)
{
    const auto found = std::find_if(
        m_keys.begin(), m_keys.end(), [key](const std::shared_ptr<Keyframe>& k) { return k.get() == key; });
    if (found == m_keys.end())
        return;
    m_changed.setDirty();
    m_keys.erase(found);
}

std::shared_ptr<Keyframe> KeySequence::removeKeyframe(double time, double tolerance)
{
    std::shared_ptr<Keyframe> nearest = findNearestKey(time);
    if (!nearest || !(std::abs(nearest->m_time - time) < tolerance))
        return {};
    removeKeyframe(nearest.get());
    return nearest;
}

void KeySequence::removeAllKeyframes(bool loopKeys)
{
    m_changed.setDirty();
    std::erase_if(m_keys, [loopKeys](const std::shared_ptr<Keyframe>& key) { return key->m_loop == loopKeys; });
}

void KeySequence::moveKeyframe(Keyframe* key, double time)
{
    m_changed.setDirty();
    key->m_time = time;
    sortKeys();
}

void KeySequence::updateKeyframe(Keyframe* key, double time, const QVariant& value)
{
    m_changed.setDirty();
    key->m_time = time;
    key->m_value = value;
    sortKeys();
}

void KeySequence::setKeyframeValue(Keyframe* key, const QVariant& value)
{
    m_changed.setDirty();
    key->m_value = value;
}

void KeySequence::setKeyframeCurve(Keyframe* key, const std::shared_ptr<Curve>& curve)
{
    m_changed.setDirty();
    key->m_curve = curve;
}

void KeySequence::sortKeys()
{
    std::sort(m_keys.begin(), m_keys.end(), KeyframeComparisonFunctor());
}

// Searching ---------------------------------------------------------------------------------------

std::size_t KeySequence::getKeyframeIndex(const Keyframe* key) const
{
    const auto found = std::find_if(
        m_keys.begin(), m_keys.end(), [key](const std::shared_ptr<Keyframe>& k) { return k.get() == key; });
    return static_cast<std::size_t>(std::distance(m_keys.begin(), found));
}

std::size_t KeySequence::findFirstKeyGreater(double time) const
{
    // NaN times sort last, so they count as greater than every time.
    const auto found = std::partition_point(m_keys.begin(), m_keys.end(),
        [time](const std::shared_ptr<Keyframe>& key) { return !(time < key->m_time || std::isnan(key->m_time)); });
    return static_cast<std::size_t>(std::distance(m_keys.begin(), found));
}

std::size_t KeySequence::findFirstValidKeyGreater(double time) const
{
    std::size_t index = findFirstKeyGreater(time);
    while (index < m_keys.size() && !m_keys[index]->isValid())
        ++index;
    return index;
}

std::pair<Keyframe*, int> KeySequence::getNextValidKeyframe(std::size_t index) const
{
    for (std::size_t i = index; i < m_keys.size(); ++i)
        if (m_keys[i]->isValid())
            return { m_keys[i].get(), static_cast<int>(i) };
    return { nullptr, -1 };
}

std::shared_ptr<Keyframe> KeySequence::findNearestKey(double time) const
{
    if (!getNextValidKeyframe(0).first)
        return {};
    const std::size_t after = findFirstKeyGreater(time);
    if (after == 0)
        return m_keys.front();
    if (after == m_keys.size())
        return m_keys.back();
    const std::shared_ptr<Keyframe>& earlier = m_keys[after - 1];
    const std::shared_ptr<Keyframe>& later = m_keys[after];
    return std::abs(later->m_time - time) > std::abs(time - earlier->m_time) ? earlier : later;
}

bool KeySequence::hasKey(double time, double tolerance) const
{
    const std::shared_ptr<Keyframe> nearest = findNearestKey(time);
    return nearest && std::abs(nearest->m_time - time) < tolerance;
}

std::size_t KeySequence::lastValidIndex() const
{
    for (std::size_t i = m_keys.size(); i > 0; --i)
        if (m_keys[i - 1]->isValid())
            return i - 1;
    return m_keys.size();
}

// Evaluation --------------------------------------------------------------------------------------

void KeySequence::validateLoopKeyframes() const
{
    if (!m_loopValidationObserver->m_Dirty || m_keys.empty())
        return;
    long long previousLoop = -1;
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        Keyframe& key = *m_keys[i];
        if (!key.m_loop)
            continue;
        const long long sourceCount = key.m_value.toInt();
        key.m_loopValid = sourceCount > 1 && previousLoop < static_cast<long long>(i) - sourceCount;
        previousLoop = static_cast<long long>(i);
    }
    m_loopValidationObserver->m_Dirty = false;
}

QVariant KeySequence::computeLoopKeyframeValue(double time, std::size_t loopIndex, int sourceCount) const
{
    if (sourceCount < 0 || static_cast<std::size_t>(sourceCount) > loopIndex)
        throwCritical<std::runtime_error>("Loop keyframe defines more source keyframes than present in the sequence.");
    if (loopIndex < 2)
        throwCritical<std::runtime_error>(
            "Loop keyframe must be preceeded by at least two normal keyframes in the sequence.");
    const Keyframe& lastSource = *m_keys.at(loopIndex - 1);
    if (time < lastSource.m_time)
        throwCritical<std::runtime_error>(
            "This function must never be called for normal keyframes, only for looping sections.");
    const double loopTime = m_keys.at(loopIndex)->m_time;
    const std::size_t firstSourceIndex = loopIndex - static_cast<std::size_t>(sourceCount);
    const double firstTime = m_keys[firstSourceIndex]->m_time;
    const double period = lastSource.m_time - firstTime;
    // A section without length repeats nothing: it holds its last source value.
    if (!(period > kTimeEpsilon))
        return lastSource.m_value;
    const double sectionTime = std::fmod(std::min(loopTime, time) - firstTime, period) + firstTime;
    const std::size_t end = std::clamp(
        findFirstValidKeyGreater(sectionTime), std::min(firstSourceIndex + 1, loopIndex - 1), loopIndex - 1);
    return interpolateValue(end - 1, end, sectionTime);
}

QVariant KeySequence::interpolateValue(std::size_t i, std::size_t j, double time) const
{
    const Keyframe& start = *m_keys.at(i);
    const Keyframe& end = *m_keys.at(j);
    return interpolateBetween(start.m_time, start.m_value, end.m_time, end.m_value, curveOrStep(start.m_curve), time);
}

QVariant KeySequence::interpolateValue(double time) const
{
    validateLoopKeyframes();
    std::size_t after = findFirstValidKeyGreater(time);
    if (after == m_keys.size()) {
        const std::size_t last = lastValidIndex();
        if (last == m_keys.size())
            throwCritical<std::runtime_error>("No keyframes present!");
        if (!m_keys[last]->m_loop)
            return m_keys[last]->m_value;
        after = last;
    }
    const int first = getNextValidKeyframe(0).second;
    if (first < 0)
        throwCritical<std::runtime_error>("No keyframes present!");
    if (static_cast<std::size_t>(first) >= after)
        return m_keys[static_cast<std::size_t>(first)]->m_value;

    std::size_t before = after;
    while (before > 0 && !m_keys[before - 1]->isValid())
        --before;
    if (before == 0)
        throwCritical<std::runtime_error>("Invalid sequence!");
    const Keyframe& previous = *m_keys[before - 1];
    const Keyframe& next = *m_keys[after];
    if (next.m_loop)
        return computeLoopKeyframeValue(time, after, next.m_value.toInt());
    if (!previous.m_loop)
        return interpolateValue(before - 1, after, time);
    const QVariant loopValue = computeLoopKeyframeValue(previous.m_time, before - 1, previous.m_value.toInt());
    return interpolateBetween(
        previous.m_time, loopValue, next.m_time, next.m_value, curveOrStep(previous.m_curve), time);
}

KeySequence* KeySequence::cloneDeep() const
{
    auto copy = std::make_unique<KeySequence>();
    copy->m_defaultCurve.reset(m_defaultCurve ? m_defaultCurve->clone() : nullptr);
    copy->m_locked = m_locked;
    copy->m_integrated = m_integrated;
    copy->m_smoothed = m_smoothed;
    copy->m_keys.reserve(m_keys.size());
    for (const std::shared_ptr<Keyframe>& key : m_keys) {
        auto keyCopy = std::make_shared<Keyframe>(key->m_time, key->m_value,
            key->m_curve ? std::shared_ptr<Curve>(key->m_curve->clone()) : nullptr, key->m_loop);
        keyCopy->m_loopValid = key->m_loopValid;
        copy->m_keys.push_back(std::move(keyCopy));
    }
    return copy.release();
}

// Smoothing ---------------------------------------------------------------------------------------

void KeySequence::applyAutoSmooth()
{
    if (!m_smoothed || !m_smoothingObserver->m_Dirty)
        return;
    m_smoothingObserver->m_Dirty = false;
    validateLoopKeyframes();
    const std::size_t count = m_keys.size();
    if (count < 2)
        return;

    // Coefficients written into a spline that another key or the default curve also holds would
    // reshape those too: such keys get a spline of their own.
    std::vector<const Curve*> sharedCurves;
    {
        std::vector<const Curve*> held;
        held.reserve(count + 1);
        for (const std::shared_ptr<Keyframe>& key : m_keys)
            if (key->m_curve)
                held.push_back(key->m_curve.get());
        std::sort(held.begin(), held.end());
        for (std::size_t i = 1; i < held.size(); ++i)
            if (held[i] == held[i - 1] && (sharedCurves.empty() || sharedCurves.back() != held[i]))
                sharedCurves.push_back(held[i]);
        if (m_defaultCurve)
            sharedCurves.push_back(m_defaultCurve.get());
        std::sort(sharedCurves.begin(), sharedCurves.end());
    }

    std::size_t begin = 0;
    while (begin < count) {
        std::size_t end = begin;
        while (end < count && !m_keys[end]->isValidLoop()
            && !(end + 1 < count && std::abs(m_keys[end + 1]->m_time - m_keys[end]->m_time) < kTimeEpsilon))
            ++end;
        if (end - begin >= 2)
            smoothRun(begin, end, sharedCurves);
        begin = end + 1;
    }

    m_changed.setDirty();
    m_smoothingObserver->m_Dirty = false;
}

void KeySequence::smoothRun(std::size_t first, std::size_t last, const std::vector<const Curve*>& sharedCurves)
{
    std::vector<Math::vec2d> points;
    std::vector<std::size_t> pointKeys;
    long long wrapKey = -1;
    for (std::size_t index = first; index < last; ++index) {
        const Keyframe& key = *m_keys[index];
        if (key.m_loop)
            continue;
        const auto [next, nextIndex] = getNextValidKeyframe(index + 1);
        double h = 1.0;
        if (next && static_cast<std::size_t>(nextIndex) < last && !next->m_loop)
            h = next->m_time - key.m_time;
        if (next && next->isValidLoop())
            wrapKey = nextIndex - static_cast<long long>(next->m_value.toInt());
        points.emplace_back(h, key.m_value.toDouble());
        pointKeys.push_back(index);
    }
    if (points.size() < 2)
        return;

    // The last segment meets the loop's first source key with that key's slope; when that key lies
    // before the run (index 0: the first point's slope, always 0) the end is flat.
    std::size_t wrapIndex = 0;
    if (wrapKey >= static_cast<long long>(first)) {
        const auto position = std::lower_bound(pointKeys.begin(), pointKeys.end(), static_cast<std::size_t>(wrapKey));
        wrapIndex = std::min(static_cast<std::size_t>(std::distance(pointKeys.begin(), position)), points.size() - 2);
    }
    std::vector<Math::vec3d> segments;
    SplineInterpolation::computeCubicSegments(
        points, false, segments, [wrapIndex](const std::vector<double>& slopes) { return slopes[wrapIndex]; });

    for (std::size_t j = 0; j < segments.size(); ++j) {
        Keyframe& key = *m_keys[pointKeys[j]];
        auto* spline = dynamic_cast<SplineCurve*>(key.m_curve.get());
        if (!spline || std::binary_search(sharedCurves.begin(), sharedCurves.end(), key.m_curve.get())) {
            auto own = std::make_shared<SplineCurve>();
            spline = own.get();
            key.m_curve = std::move(own);
        }
        spline->setCoefficients(segments[j].x(), segments[j].y(), segments[j].z());
    }
}

// Integration -------------------------------------------------------------------------------------

double KeySequence::loopValueAt(std::size_t loopIndex) const
{
    const Keyframe& loop = *m_keys[loopIndex];
    return computeLoopKeyframeValue(loop.m_time, loopIndex, loop.m_value.toInt()).toDouble();
}

void KeySequence::integrateSequence(double initialValue, KeySequence* target)
{
    if (m_keys.empty())
        throwCritical<std::runtime_error>("Trying to integrate empty sequence!");
    MERIX_SOFT_ASSERT(target);
    if (!target)
        return;
    if (target == this) {
        // Clearing the target would clear the source: integrate a copy into this one.
        const std::unique_ptr<KeySequence> source(cloneDeep());
        source->integrateSequence(initialValue, this);
        return;
    }

    applyAutoSmooth();
    validateLoopKeyframes();

    target->m_keys.clear();
    target->m_integrated = true;
    target->m_smoothed = false;
    const std::shared_ptr<Curve> linear = std::make_shared<LinearCurve>();
    auto addTargetKey = [target](double time, double value, std::shared_ptr<Curve> curve) {
        target->addKeyframe(std::make_shared<Keyframe>(time, QVariant(value), std::move(curve)));
    };
    auto addLoopCopy = [target](const Keyframe& loop) {
        auto copy = std::make_shared<Keyframe>(loop.m_time, loop.m_value,
            loop.m_curve ? std::shared_ptr<Curve>(loop.m_curve->clone()) : nullptr, loop.m_loop);
        copy->m_loopValid = loop.m_loopValid;
        target->addKeyframe(copy);
    };

    double accumulated = initialValue;
    const auto [firstValid, firstIndex] = getNextValidKeyframe(0);
    if (firstValid && firstValid->m_time > kTimeEpsilon) {
        // Before the first key its value holds.
        addTargetKey(0.0, initialValue, linear);
        accumulated += firstValid->m_value.toDouble() * firstValid->m_time;
    }

    for (int index = firstIndex; index >= 0;) {
        const std::size_t s = static_cast<std::size_t>(index);
        const auto [next, nextIndex] = getNextValidKeyframe(s + 1);
        if (!next)
            break;
        const Keyframe& key = *m_keys[s];
        if (key.m_loop) {
            addLoopCopy(key);
            if (next->m_time - key.m_time > kTimeEpsilon) {
                const double loopValue = loopValueAt(s);
                accumulated += integrateSegment(
                    curveOrStep(key.m_curve), next->m_time - key.m_time, loopValue, next->m_value.toDouble())
                                   .second;
            }
        } else if (next->m_loop) {
            integrateLoopSection(s, static_cast<std::size_t>(nextIndex), target, accumulated);
        } else {
            auto [antiderivative, integral] = integrateSegment(
                curveOrStep(key.m_curve), next->m_time - key.m_time, key.m_value.toDouble(), next->m_value.toDouble());
            addTargetKey(key.m_time, accumulated, std::move(antiderivative));
            accumulated += integral;
        }
        index = nextIndex;
    }

    const std::size_t last = lastValidIndex();
    if (last == m_keys.size())
        return;
    const Keyframe& lastKey = *m_keys[last];
    if (lastKey.m_loop) {
        addLoopCopy(lastKey);
        accumulated += loopValueAt(last) * kIntegrationTail;
    } else {
        addTargetKey(lastKey.m_time, accumulated, linear);
        accumulated += lastKey.m_value.toDouble() * kIntegrationTail;
    }
    // After the last key its value holds, so the integral keeps rising at that rate.
    addTargetKey(lastKey.m_time + kIntegrationTail, accumulated, linear);
}

void KeySequence::integrateLoopSection(
    std::size_t lastSourceIndex, std::size_t loopIndex, KeySequence* target, double& accumulated) const
{
    const Keyframe& lastSource = *m_keys[lastSourceIndex];
    const Keyframe& loop = *m_keys[loopIndex];
    const int sourceCount = loop.m_value.toInt();
    const std::size_t firstSourceIndex = loopIndex - static_cast<std::size_t>(sourceCount);
    const double startTime = lastSource.m_time;
    const double loopTime = loop.m_time;
    auto addTargetKey = [target, startTime, &accumulated](std::shared_ptr<Curve> curve) {
        target->addKeyframe(std::make_shared<Keyframe>(startTime, QVariant(accumulated), std::move(curve)));
    };
    auto holdLastSourceValue = [&](double from, bool addKey) {
        const double value = m_keys[loopIndex - 1]->m_value.toDouble();
        auto [antiderivative, integral] = integrateSegment(StepCurve(), loopTime - from, value, value);
        if (addKey)
            addTargetKey(std::move(antiderivative));
        accumulated += integral;
    };

    // A section without length would never advance: it holds its last source value (as its
    // evaluation does) for the whole section.
    const double period = m_keys[loopIndex - 1]->m_time - m_keys[firstSourceIndex]->m_time;
    if (!(period > kTimeEpsilon)) {
        holdLastSourceValue(startTime, true);
        return;
    }

    double current = startTime;
    while (current < loopTime) {
        const double passStart = current;
        for (std::size_t segment = firstSourceIndex; segment + 1 < loopIndex; ++segment) {
            const Keyframe& segmentStart = *m_keys[segment];
            const double duration = m_keys[segment + 1]->m_time - segmentStart.m_time;
            const double segmentEnd = std::min(current + duration, loopTime);
            const double endValue = computeLoopKeyframeValue(segmentEnd, loopIndex, sourceCount).toDouble();
            auto [antiderivative, integral] = integrateSegment(
                curveOrStep(segmentStart.m_curve), segmentEnd - current, segmentStart.m_value.toDouble(), endValue);
            if (current == startTime)
                addTargetKey(std::move(antiderivative));
            accumulated += integral;
            current += duration;
            if (current >= loopTime)
                return;
        }
        // A period below the resolution of the current time cannot advance it any more; the section's
        // key was made by the first segment.
        if (!(current > passStart)) {
            holdLastSourceValue(current, false);
            return;
        }
    }
}

} // namespace Merix::Core
