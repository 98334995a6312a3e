#include "core/parallel/wait_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace Merix::Core::OMP {

namespace {

std::string_view trimmedWaitSetting(const char* text)
{
    std::string_view value(text);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())) != 0)
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0)
        value.remove_suffix(1);
    return value;
}

bool equalsIgnoringCase(std::string_view value, std::string_view word)
{
    if (value.size() != word.size())
        return false;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i])
            return false;
    return true;
}

constexpr unsigned long long kEndlessSpin = ~0ULL;

/// The number of turns a spin count names, kEndlessSpin for "infinite"; none when the run time cannot read it.
/// A count with a unit ("10k") multiplies its digits by the unit.
std::optional<unsigned long long> spinTurns(const char* spinCount)
{
    if (spinCount == nullptr)
        return std::nullopt;
    const std::string_view count = trimmedWaitSetting(spinCount);
    if (equalsIgnoringCase(count, "infinite") || equalsIgnoringCase(count, "infinity"))
        return kEndlessSpin;
    const std::size_t digits = std::min(count.size(), count.find_first_not_of("0123456789"));
    if (digits == 0)
        return std::nullopt;
    unsigned long long turns = 0;
    for (char digit : count.substr(0, digits))
        turns = turns > (kEndlessSpin - 9) / 10 ? kEndlessSpin : turns * 10 + static_cast<unsigned>(digit - '0');
    unsigned long long unit = 1;
    if (digits < count.size()) {
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(count[digits])));
        const std::string_view letters = "kmgt";
        for (std::size_t power = 0; power < letters.size(); ++power)
            if (letters[power] == letter)
                for (std::size_t i = 0; i <= power; ++i)
                    unit *= 1000ULL;
    }
    return turns > kEndlessSpin / unit ? kEndlessSpin : turns * unit;
}

} // namespace

bool threadsSleepBetweenRegions(const char* waitPolicy, const char* spinCount)
{
    if (const std::optional<unsigned long long> turns = spinTurns(spinCount))
        return *turns == 0;
    return waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "passive");
}

bool teamSleepsBetweenRegions()
{
    static const bool sleeps
        = threadsSleepBetweenRegions(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    return sleeps;
}

bool threadsSpinLongWhenIdle(const char* waitPolicy, const char* spinCount)
{
    constexpr unsigned long long kLongSpin = 10000000ULL;
    if (const std::optional<unsigned long long> turns = spinTurns(spinCount))
        return *turns > kLongSpin;
    return waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "active");
}

bool idleTeamsSpinLong()
{
    static const bool spins = threadsSpinLongWhenIdle(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    return spins;
}

} // namespace Merix::Core::OMP
