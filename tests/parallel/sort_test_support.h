#pragma once

#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"

#include "common/max_threads_guard.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Merix::Test {

/// The team size of the tests that sort many ranges. Results never depend on it; on a machine whose
/// cores are all busy, a team of every core waits for descheduled threads at each region's end.
constexpr int kTestTeamSize = 2;

/// Input orders that exercise the sorts' special cases.
enum class Pattern {
    Random, ///< distinct random keys
    FewKeys, ///< random keys from {0, 1, 2}: long groups of equal keys
    AllEqual, ///< one key
    Ascending, ///< one ascending run
    Descending, ///< strictly descending
    DescendingRepeats, ///< descending with every key twice in a row
    NearlySorted, ///< 95 % in order, 5 % random swaps
    Sawtooth, ///< ascending runs of 40, restarting
    Interleaved, ///< long stretches from two interleaved ranges, which makes merges gallop
};

inline const char* patternName(Pattern pattern)
{
    switch (pattern) {
    case Pattern::Random:
        return "Random";
    case Pattern::FewKeys:
        return "FewKeys";
    case Pattern::AllEqual:
        return "AllEqual";
    case Pattern::Ascending:
        return "Ascending";
    case Pattern::Descending:
        return "Descending";
    case Pattern::DescendingRepeats:
        return "DescendingRepeats";
    case Pattern::NearlySorted:
        return "NearlySorted";
    case Pattern::Sawtooth:
        return "Sawtooth";
    case Pattern::Interleaved:
        return "Interleaved";
    }
    return "?";
}

inline const std::vector<Pattern>& allPatterns()
{
    static const std::vector<Pattern> patterns { Pattern::Random, Pattern::FewKeys, Pattern::AllEqual,
        Pattern::Ascending, Pattern::Descending, Pattern::DescendingRepeats, Pattern::NearlySorted, Pattern::Sawtooth,
        Pattern::Interleaved };
    return patterns;
}

/// `n` records whose `ref` is their input position, so a stable result is recognisable.
inline std::vector<Core::IdPair64> makeRecords(std::size_t n, Pattern pattern, uint32_t seed = 7)
{
    std::mt19937_64 random(seed);
    std::vector<Core::IdPair64> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t key = 0;
        switch (pattern) {
        case Pattern::Random:
            key = random();
            break;
        case Pattern::FewKeys:
            key = random() % 3;
            break;
        case Pattern::AllEqual:
            key = 42;
            break;
        case Pattern::Ascending:
        case Pattern::NearlySorted:
            key = i;
            break;
        case Pattern::Descending:
            key = n - i;
            break;
        case Pattern::DescendingRepeats:
            key = (n - i) / 2;
            break;
        case Pattern::Sawtooth:
            key = i % 40;
            break;
        case Pattern::Interleaved:
            key = (i / 100) % 2 == 0 ? i : i + 1000000;
            break;
        }
        records[i] = Core::IdPair64 { key, static_cast<uint32_t>(i) };
    }
    if (pattern == Pattern::NearlySorted) {
        for (std::size_t swaps = 0; swaps < n / 40; ++swaps)
            std::swap(records[random() % n], records[random() % n]);
    }
    return records;
}

inline std::vector<Core::IdPair64> stableSorted(std::vector<Core::IdPair64> records)
{
    std::stable_sort(records.begin(), records.end());
    return records;
}

/// Keys and refs side by side, so a failed comparison prints readably.
inline std::vector<std::pair<uint64_t, uint32_t>> flat(const std::vector<Core::IdPair64>& records)
{
    std::vector<std::pair<uint64_t, uint32_t>> result;
    result.reserve(records.size());
    for (const Core::IdPair64& record : records)
        result.emplace_back(record.id, record.ref);
    return result;
}

/// Sorted by key, and the same multiset of (id, ref) records as `input`.
inline bool isSortedPermutation(const std::vector<Core::IdPair64>& input, const std::vector<Core::IdPair64>& output)
{
    if (!std::is_sorted(output.begin(), output.end()))
        return false;
    auto a = flat(input);
    auto b = flat(output);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

} // namespace Merix::Test
