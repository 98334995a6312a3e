#include "core/parallel/wait_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

} // namespace

bool threadsSleepBetweenRegions(const char* waitPolicy, const char* spinCount)
{
    if (spinCount != nullptr) {
        const std::string_view count = trimmedWaitSetting(spinCount);
        if (equalsIgnoringCase(count, "infinite") || equalsIgnoringCase(count, "infinity"))
            return false;
        // A count with a unit ("10k") is zero exactly when its digits are; a count the run time cannot read
        // leaves the policy in charge.
        const std::size_t digits = std::min(count.size(), count.find_first_not_of("0123456789"));
        if (digits > 0)
            return count.substr(0, digits).find_first_not_of('0') == std::string_view::npos;
    }
    return waitPolicy != nullptr && equalsIgnoringCase(trimmedWaitSetting(waitPolicy), "passive");
}

bool teamSleepsBetweenRegions()
{
    static const bool sleeps
        = threadsSleepBetweenRegions(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
    return sleeps;
}

} // namespace Merix::Core::OMP
