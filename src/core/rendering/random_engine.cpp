#include "core/rendering/random_engine.h"

#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace Merix::Core::Renderer {

namespace {

constexpr std::uint64_t kModulus = 2147483647; // 2^31 − 1
constexpr std::uint64_t kMultiplier = 16807;
constexpr float kLargestBelowOne = 0.99999994f;

/// The generator's next kRedrawBlock values follow from its state by the multiplier's powers 1 … kRedrawBlock,
/// so a block of them is computed without each waiting on the one before.
constexpr int kRedrawBlock = 8;
constexpr std::array<std::uint64_t, kRedrawBlock> kMultiplierPowers = [] {
    std::array<std::uint64_t, kRedrawBlock> powers {};
    std::uint64_t power = 1;
    for (std::uint64_t& p : powers) {
        power = power * kMultiplier % kModulus;
        p = power;
    }
    return powers;
}();

/// A counter's draw, uniformInteger(0, kSequenceLength), maps a generator value v to (v − 1) / kCounterBucket and
/// rejects the values above the last whole bucket.
constexpr std::uint64_t kCounterRange = RandomEngine::kSequenceLength + 1;
constexpr std::uint64_t kCounterBucket = (kModulus - 2) / kCounterRange;
/// The smallest generator value such a draw rejects; the largest is kModulus − 1.
constexpr std::uint64_t kFirstRejectedValue = kCounterRange * kCounterBucket + 1;

std::uint64_t powerMod(std::uint64_t base, std::uint64_t exponent)
{
    std::uint64_t result = 1;
    for (base %= kModulus; exponent > 0; exponent >>= 1, base = base * base % kModulus)
        if (exponent & 1)
            result = result * base % kModulus;
    return result;
}

} // namespace

/// Every state from which one of the next `count` generator values is rejected: value × 16807^−k for each
/// rejected value and k = 1 … count, about 126 per counter, sorted. A bit per run of 2^11 states marks the runs
/// that hold one, so most states are cleared by one look-up.
struct RandomEngine::RejectingStarts
{
    static constexpr int kRunShift = 11;

    explicit RejectingStarts(std::size_t count)
        : runs((std::size_t(1) << (31 - kRunShift)) / 64, 0)
    {
        states.reserve(count * (kModulus - kFirstRejectedValue));
        const std::uint64_t inverse = powerMod(kMultiplier, kModulus - 2);
        std::uint64_t back = 1;
        for (std::size_t k = 1; k <= count; ++k) {
            back = back * inverse % kModulus;
            for (std::uint64_t value = kFirstRejectedValue; value < kModulus; ++value)
                states.push_back(static_cast<std::uint32_t>(value * back % kModulus));
        }
        std::sort(states.begin(), states.end());
        for (const std::uint32_t state : states)
            runs[state >> kRunShift >> 6] |= std::uint64_t(1) << ((state >> kRunShift) & 63);
    }

    bool contains(std::uint64_t state) const
    {
        const auto s = static_cast<std::uint32_t>(state);
        if (!(runs[s >> kRunShift >> 6] >> ((s >> kRunShift) & 63) & 1))
            return false;
        return std::binary_search(states.begin(), states.end(), s);
    }

    std::vector<std::uint32_t> states;
    std::vector<std::uint64_t> runs;
};

std::shared_ptr<const RandomEngine::RejectingStarts> RandomEngine::rejectingStarts(std::size_t count)
{
    static std::mutex mutex;
    static std::map<std::size_t, std::shared_ptr<const RejectingStarts>> made;
    const std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<const RejectingStarts>& entry = made[count];
    if (!entry)
        entry = std::make_shared<const RejectingStarts>(count);
    return entry;
}

void RandomEngine::prepareHaltonTables()
{
    HaltonSequenceCache& cache = InlineSingleton<HaltonSequenceCache>::Instance();
    cache.sequence(2).extendTo(kSequenceLength);
    cache.sequence(3).extendTo(kSequenceLength);
}

void RandomEngine::numberDomains(const std::vector<MonteCarloSamplingDomain*>& domains)
{
    for (std::size_t i = 0; i < domains.size(); ++i)
        domains[i]->index = static_cast<std::uint32_t>(i);
}

RandomEngine::RandomEngine(std::size_t domainCount, std::uint32_t thread)
    : m_counters(domainCount * kCountersPerDomain, 0)
    , m_rejectingStarts(rejectingStarts(m_counters.size()))
    , m_redrawStep(powerMod(kMultiplier, m_counters.size()))
{
    // Computed in 32 bits, as the thread seeds have always been.
    seed(static_cast<std::uint32_t>(thread * 10000u));
    redrawCounters();
}

RandomEngine::RandomEngine(const RandomEngine& prototype, std::uint32_t thread)
    : m_counters(prototype.m_counters.size(), 0)
    , m_rejectingStarts(prototype.m_rejectingStarts)
    , m_redrawStep(prototype.m_redrawStep)
{
    seed(static_cast<std::uint32_t>(thread * 10000u));
    redrawCounters();
}

void RandomEngine::seed(std::uint64_t value)
{
    settle();
    m_state = value % kModulus;
    if (m_state == 0)
        m_state = 1;
}

std::uint32_t RandomEngine::next()
{
    settle();
    m_state = m_state * kMultiplier % kModulus;
    return static_cast<std::uint32_t>(m_state);
}

std::uint64_t RandomEngine::state() const
{
    settle();
    return m_state;
}

const std::vector<std::uint32_t>& RandomEngine::counters() const
{
    settle();
    return m_counters;
}

float RandomEngine::uniform()
{
    const float u = static_cast<float>(next() - 1) * 0x1p-31f;
    // The largest values round up to 1 in single precision.
    return u >= 1.0f ? kLargestBelowOne : u;
}

std::uint32_t RandomEngine::uniformInteger(std::uint32_t lo, std::uint32_t hi)
{
    const std::uint64_t range = static_cast<std::uint64_t>(hi) - lo + 1;
    const std::uint64_t bucket = (kModulus - 2) / range;
    std::uint64_t s = 0;
    do
        s = next() - 1;
    while (s >= range * bucket);
    return lo + static_cast<std::uint32_t>(s / bucket);
}

void RandomEngine::redrawCounters()
{
    // Counters a pixel never read are never seen: the generator only moves past their draws.
    if (m_redrawPending)
        m_state = skipRedraw(m_state);
    m_redrawPending = true;
}

std::uint64_t RandomEngine::skipRedraw(std::uint64_t start) const
{
    if (!m_rejectingStarts->contains(start))
        return start * m_redrawStep % kModulus;
    // A rejected value among them: one step more for each, as the draws take them.
    std::uint64_t state = start;
    for (std::size_t taken = 0; taken < m_counters.size();) {
        state = state * kMultiplier % kModulus;
        if (state - 1 < kCounterRange * kCounterBucket)
            ++taken;
    }
    return state;
}

void RandomEngine::settle() const
{
    if (!m_redrawPending)
        return;
    m_redrawPending = false;
    // The same draws as uniformInteger(0, kSequenceLength) per counter in order (a rejected value is skipped there
    // as here), their values computed a block at a time.
    const std::size_t count = m_counters.size();
    std::size_t c = 0;
    while (c < count) {
        std::uint64_t values[kRedrawBlock];
        for (int k = 0; k < kRedrawBlock; ++k)
            values[k] = m_state * kMultiplierPowers[k] % kModulus;
        int k = 0;
        for (; k < kRedrawBlock && c < count; ++k) {
            const std::uint64_t s = values[k] - 1;
            if (s < kCounterRange * kCounterBucket)
                m_counters[c++] = static_cast<std::uint32_t>(s / kCounterBucket);
        }
        m_state = values[k - 1];
    }
}

std::size_t RandomEngine::counterIndex(const MonteCarloSamplingDomain& domain, std::int32_t depth)
{
    // Mathematical modulo: depth 0 takes the domain's last counter.
    const std::int32_t level = ((depth - 1) % 16 + 16) % 16;
    return static_cast<std::size_t>(domain.index) * kCountersPerDomain + static_cast<std::size_t>(level);
}

Math::vec2f RandomEngine::getNext2DSample(
    const MonteCarloSamplingDomain& domain, const TracerIntersection& intersection)
{
    if (intersection.nextHints.pseudoRandomSampling) {
        const float y = uniform();
        const float x = uniform();
        return Math::vec2f(x, y);
    }
    settle();
    std::uint32_t& counter = m_counters[counterIndex(domain, intersection.nextHints.depth)];
    const std::uint32_t i = counter % kSequenceLength;
    ++counter;
    return Math::vec2f(
        static_cast<float>(m_halton.sequence(0).values()[i]), static_cast<float>(m_halton.sequence(1).values()[i]));
}

float sampleBinaryProbability(
    float p, const MonteCarloSamplingDomain& domain, const TracerIntersection& intersection, RandomEngine* engine)
{
    return engine->getNext2DSample(domain, intersection)[0] <= p ? 1.0f : 0.0f;
}

HemisphereSampler::HemisphereSampler(const Math::vec3f& n)
{
    const float angle = std::acos(std::clamp(n[2], -1.0f, 1.0f));
    Math::vec3f axis(-n[1], n[0], 0.0f);
    if (axis.length() > 0.0001f) {
        axis = axis / axis.length();
        if (const float length = axis.length(); length > 0.0f)
            axis = axis / length;
    } else {
        axis = Math::vec3f(0.0f, 1.0f, 0.0f);
    }
    m_rotation = Math::quatf(std::cos(angle * 0.5f), std::sin(angle * 0.5f) * axis);
    m_rotation.normalize();
}

} // namespace Merix::Core::Renderer
