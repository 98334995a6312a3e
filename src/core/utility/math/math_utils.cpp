#include "core/utility/math/math_utils.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Math::MathUtils {

std::tuple<int, int> nextPowerOfTwoWithExpo(int n)
{
    constexpr int kLargestPowerOfTwo = 1 << 30;
    if (n < 0)
        Core::throwCritical<std::invalid_argument>("negative value passed to nextPowerOfTwo!");
    // Doubling past 2^30 would overflow an int.
    if (n > kLargestPowerOfTwo)
        Core::throwCritical<std::invalid_argument>("value passed to nextPowerOfTwo is too large!");
    int power = 1;
    int exponent = 0;
    while (power < n) {
        power *= 2;
        ++exponent;
    }
    return {power, exponent};
}

} // namespace Merix::Math::MathUtils
