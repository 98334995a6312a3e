#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/parallel/per_thread_pool.h"
#include "core/parallel/sort.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/spatial/z_curve.h"
#include "core/utility/inline_singleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::MessageCapture;
using Method = Sort::SortingMethod;

namespace {

constexpr std::uint64_t kLeftOut = 18446744073709551615ull;
const float kNaNCoordinate = std::numeric_limits<float>::quiet_NaN();
const float kInfCoordinate = std::numeric_limits<float>::infinity();

/// Restores the process-wide sorting settings that a test changes.
class SortSettingsGuard
{
public:
    SortSettingsGuard()
        : m_method(settings().sortingMethod.load())
        , m_validate(settings().validateSorting.load())
    { }
    ~SortSettingsGuard()
    {
        settings().sortingMethod = m_method;
        settings().validateSorting = m_validate;
    }
    SortSettingsGuard(const SortSettingsGuard&) = delete;
    SortSettingsGuard& operator=(const SortSettingsGuard&) = delete;

    static Sort& settings() { return InlineSingleton<Sort>::Instance(); }
    void use(Method method) { settings().sortingMethod = method; }

private:
    Method m_method;
    bool m_validate;
};

const std::vector<Method> kSortingMethods { Method::STLSort, Method::StableSort, Method::ParallelSort,
    Method::ParallelStableSort, Method::TimSort, Method::FullyParallelSort };

GenericGridDomain<float> unitDomain(float origin)
{
    return GenericGridDomain<float> { 1.0f, 1.0f, vec3f(origin, origin, origin) };
}

/// A set with a reorderable "Position", a reorderable "Payload" holding each item's first index and a "Fixed"
/// column that is not reordered.
struct ReorderSet
{
    explicit ReorderSet(const std::vector<vec3f>& points)
    {
        set.addUniqueBuffer<vec3f>("Position", true, &positions);
        set.addUniqueBuffer<std::uint32_t>("Payload", true, &payload);
        set.addUniqueBuffer<std::uint32_t>("Fixed", false, &fixed);
        set.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            positions[i] = points[i];
            payload[i] = static_cast<std::uint32_t>(i);
            fixed[i] = static_cast<std::uint32_t>(i);
        }
    }

    std::uint32_t count() const { return static_cast<std::uint32_t>(set.numItems()); }
    std::vector<std::uint32_t> order() const
    {
        return std::vector<std::uint32_t>(payload.data(), payload.data() + set.numItems());
    }

    BufferSet set;
    BufferSet::TypedBufferRef<vec3f> positions;
    BufferSet::TypedBufferRef<std::uint32_t> payload;
    BufferSet::TypedBufferRef<std::uint32_t> fixed;
};

std::vector<vec3f> randomPoints(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
    std::vector<vec3f> points(count);
    for (vec3f& p : points)
        p = vec3f(coordinate(random), coordinate(random), coordinate(random));
    return points;
}

/// Leaves out the items whose index is in the list.
struct LeaveOut
{
    std::vector<std::uint64_t> indices;
    bool operator()(std::uint64_t i, int, const uint2&) const
    {
        return std::find(indices.begin(), indices.end(), i) == indices.end();
    }
};

} // namespace

TEST(ZCurve, InterleaveMapSpreadsTenBitsOverThirty)
{
    EXPECT_EQ(ZCurve::interleaveMap[0], 0u);
    EXPECT_EQ(ZCurve::interleaveMap[1], 1u);
    EXPECT_EQ(ZCurve::interleaveMap[2], 8u);
    EXPECT_EQ(ZCurve::interleaveMap[512], 1u << 27);
    EXPECT_EQ(ZCurve::interleaveMap[1023], 0x9249249u);
}

TEST(ZCurve, CellCoordinatesSaturateWhereAPlainCastIsUndefined)
{
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const struct
    {
        float scaled;
        std::int32_t cell;
    } cases[] = {
        { 0.0f, 0 },
        { 2.9f, 2 },
        { -0.5f, -1 },
        { -1048576.5f, -1048577 },
        { 2147483520.0f, 2147483520 }, // the largest float below 2^31
        { -2147483648.0f, kMin },
        { 2147483648.0f, kMax },
        { 3e9f, kMax },
        { -3e9f, kMin },
        { kInfCoordinate, kMax },
        { -kInfCoordinate, kMin },
        { kNaNCoordinate, kMin },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZCurve::cellCoordinate(c.scaled), c.cell) << c.scaled;
}

TEST(ParticleBVHFactory, MortonKeysOfPositions)
{
    const GenericGridDomain<float> domain = unitDomain(-10.0f);
    const struct
    {
        vec3f p;
        std::uint64_t key;
    } cases[] = {
        { vec3f(-10.0f, -10.0f, -10.0f), 0 },
        { vec3f(-8.5f, -10.0f, -10.0f), 1 },
        { vec3f(-10.0f, -8.5f, -10.0f), 2 },
        { vec3f(-10.0f, -10.0f, -8.5f), 4 },
        { vec3f(1014.5f, -10.0f, -10.0f), 1ull << 30 },
        // Cell -1 wraps to twenty one bits on x.
        { vec3f(-10.5f, -10.0f, -10.0f), 0x249249249249249ull },
        { vec3f(-10.5f, -10.5f, -10.5f), 0x0FFFFFFFFFFFFFFFull },
        // Saturated coordinates: INT32_MAX keeps twenty one bits, INT32_MIN and NaN none.
        { vec3f(1e30f, -10.0f, -10.0f), 0x249249249249249ull },
        { vec3f(-1e30f, -10.0f, -10.0f), 0 },
        { vec3f(kNaNCoordinate, -8.5f, -10.0f), 2 },
        { vec3f(kInfCoordinate, -10.0f, -10.0f), 0x249249249249249ull },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParticleBVHFactory::mortonKey(domain, c.p), c.key) << c.p[0] << " " << c.p[1] << " " << c.p[2];
}

TEST(ParticleBVHFactory, ReorderInDomainPermutesReorderableColumnsOnly)
{
    SortSettingsGuard guard;
    for (Method method : kSortingMethods) {
        guard.use(method);
        ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0) });
        const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
            &particles.set, particles.count(), unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        SCOPED_TRACE(static_cast<int>(method));
        EXPECT_EQ(records, static_cast<uint2*>(&InlineSingleton<GlobalReorderIds>::Instance()));
        EXPECT_EQ(kept, 4u);
        ASSERT_EQ(records->size(), 4u);
        std::vector<std::uint64_t> keys;
        for (const IdPair64& r : *records)
            keys.push_back(r.id);
        EXPECT_EQ(keys, (std::vector<std::uint64_t> { 1, 2, 4, 9 }));
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 2, 3, 1, 0 }));
        EXPECT_EQ(particles.positions[0], vec3f(1, 0, 0));
        EXPECT_EQ(particles.positions[3], vec3f(3, 0, 0));
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(particles.fixed[i], i) << "a column without the reorder flag keeps its order";
    }
}

TEST(ParticleBVHFactory, LeftOutItemsGetTheAllOnesKeyAndSortLast)
{
    SortSettingsGuard guard;
    for (Method method : kSortingMethods) {
        guard.use(method);
        ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0), vec3f(0, 1, 0), vec3f(0, 0, 0) });
        const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
            &particles.set, particles.count(), unitDomain(0.0f), true, LeaveOut { { 2, 4 } });
        SCOPED_TRACE(static_cast<int>(method));
        EXPECT_EQ(kept, 3u);
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 3, 1, 0, 4, 2 }))
            << "left-out items behind the kept ones, ordered among themselves by position";
        EXPECT_EQ((*records)[3].id, kLeftOut);
        EXPECT_EQ((*records)[4].id, kLeftOut);
    }
}

TEST(ParticleBVHFactory, EveryItemLeftOutStillPermutesTheSet)
{
    ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0) });
    const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
        &particles.set, 3, unitDomain(0.0f), true, [](std::uint64_t, int, const uint2&) { return false; });
    EXPECT_EQ(kept, 0u);
    for (const IdPair64& r : *records)
        EXPECT_EQ(r.id, kLeftOut);
    EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 1, 2, 0 })) << "equal keys ordered by position";
}

TEST(ParticleBVHFactory, MethodNoneKeepsIndexOrderWithLeftOutItemsBehind)
{
    SortSettingsGuard guard;
    guard.use(Method::None);
    {
        ReorderSet particles(
            { vec3f(5, 0, 0), vec3f(4, 0, 0), vec3f(3, 0, 0), vec3f(2, 0, 0), vec3f(1, 0, 0), vec3f(0, 0, 0) });
        const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
            &particles.set, particles.count(), unitDomain(0.0f), true, LeaveOut { { 1, 4 } });
        EXPECT_EQ(kept, 4u);
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 0, 2, 3, 5, 1, 4 }));
        EXPECT_EQ((*records)[4].ref, 1u);
        EXPECT_EQ((*records)[5].ref, 4u);
        EXPECT_EQ((*records)[5].id, kLeftOut);
    }
    {
        ReorderSet particles({ vec3f(5, 0, 0), vec3f(4, 0, 0), vec3f(3, 0, 0) });
        ParticleBVHFactory::reorderInDomain(
            &particles.set, 3, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 0, 1, 2 })) << "nothing left out: unchanged";
    }
    {
        // A value outside the enumeration sorts nothing either.
        guard.use(static_cast<Method>(3));
        ReorderSet particles({ vec3f(5, 0, 0), vec3f(4, 0, 0), vec3f(3, 0, 0) });
        ParticleBVHFactory::reorderInDomain(&particles.set, 3, unitDomain(0.0f), false, LeaveOut { { 0 } });
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 1, 2, 0 }));
    }
}

TEST(ParticleBVHFactory, EverySortingMethodGivesOneOrderOnOneAndEightThreads)
{
    SortSettingsGuard guard;
    // Cells of 0.1 hold about six particles each, so the position tie-break decides within cells; the left-out
    // items (every 7th) are ordered by position too. More than 5000 items run the key pass in parallel.
    const std::vector<vec3f> points = randomPoints(6007, 3);
    const GenericGridDomain<float> domain { 0.1f, 10.0f, vec3f(0.0f, 0.0f, 0.0f) };
    const auto filter = [](std::uint64_t i, int, const uint2&) { return i % 7 != 0; };

    std::vector<IdPair64> expected(points.size());
    for (std::uint32_t i = 0; i < points.size(); ++i)
        expected[i]
            = IdPair64 { filter(i, 0, expected) ? ParticleBVHFactory::mortonKey(domain, points[i]) : kLeftOut, i };
    std::sort(expected.begin(), expected.end(), PositionTieBreakOrder(points.data()));
    std::vector<std::uint32_t> expectedOrder;
    for (const IdPair64& r : expected)
        expectedOrder.push_back(r.ref);

    for (int threads : { 1, 8 }) {
        MaxThreadsGuard team(threads);
        for (Method method : kSortingMethods) {
            guard.use(method);
            SCOPED_TRACE(std::to_string(threads) + " threads, method " + std::to_string(static_cast<int>(method)));
            ReorderSet particles(points);
            const auto [records, kept]
                = ParticleBVHFactory::reorderInDomain(&particles.set, particles.count(), domain, true, filter);
            EXPECT_EQ(kept, 6007u - 859u);
            EXPECT_EQ(particles.order(), expectedOrder);
            EXPECT_EQ(records->back().id, kLeftOut);
        }
    }
}

TEST(ParticleBVHFactory, WithoutTieBreakEveryMethodOrdersTheKeys)
{
    SortSettingsGuard guard;
    const std::vector<vec3f> points = randomPoints(3000, 5);
    const GenericGridDomain<float> domain { 0.25f, 4.0f, vec3f(0.0f, 0.0f, 0.0f) };
    for (Method method : kSortingMethods) {
        guard.use(method);
        ReorderSet particles(points);
        const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
            &particles.set, particles.count(), domain, false, ParticleBVHFactory::DefaultFilterFunc());
        EXPECT_EQ(kept, 3000u);
        EXPECT_TRUE(std::is_sorted(records->begin(), records->end())) << static_cast<int>(method);
        for (std::uint32_t j = 0; j < particles.count(); ++j)
            ASSERT_EQ(particles.payload[j], (*records)[j].ref) << "record j describes the item now at j";
    }
}

TEST(ParticleBVHFactory, TwoParticlesInOneCellAreOrderedByXThenYThenZ)
{
    SortSettingsGuard guard;
    const struct
    {
        vec3f first;
        vec3f second;
    } cases[] = {
        { vec3f(0.2f, 0.9f, 0.9f), vec3f(0.7f, 0.1f, 0.1f) }, // x decides
        { vec3f(0.5f, 0.2f, 0.9f), vec3f(0.5f, 0.5f, 0.1f) }, // y decides
        { vec3f(0.5f, 0.5f, 0.2f), vec3f(0.5f, 0.5f, 0.3f) }, // z decides
        { vec3f(-0.0f, 0.1f, 0.5f), vec3f(0.0f, 0.4f, 0.5f) }, // -0 equals +0, y decides
    };
    for (Method method : kSortingMethods) {
        guard.use(method);
        for (const auto& c : cases) {
            ReorderSet particles({ c.second, c.first });
            ParticleBVHFactory::reorderInDomain(
                &particles.set, 2, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
            EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 1, 0 }))
                << static_cast<int>(method) << ": " << c.first[0] << " " << c.first[1] << " " << c.first[2];
        }
    }
}

TEST(ParticleBVHFactory, StableMethodsKeepEquivalentRecordsInIndexOrder)
{
    SortSettingsGuard guard;
    // Equal keys and equal positions: equivalent under both orders.
    const std::vector<vec3f> same(5, vec3f(0.5f, 0.5f, 0.5f));
    for (Method method : { Method::StableSort, Method::ParallelStableSort, Method::TimSort, Method::None }) {
        guard.use(method);
        for (bool tieBreak : { false, true }) {
            ReorderSet particles(same);
            ParticleBVHFactory::reorderInDomain(
                &particles.set, 5, unitDomain(0.0f), tieBreak, ParticleBVHFactory::DefaultFilterFunc());
            EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 0, 1, 2, 3, 4 }))
                << static_cast<int>(method) << " " << tieBreak;
        }
    }
    // The parallel path of the stable sort moves nothing when every key is equal.
    MaxThreadsGuard team(4);
    guard.use(Method::ParallelStableSort);
    ReorderSet particles(std::vector<vec3f>(1000, vec3f(0.5f, 0.5f, 0.5f)));
    ParticleBVHFactory::reorderInDomain(
        &particles.set, 1000, unitDomain(0.0f), false, ParticleBVHFactory::DefaultFilterFunc());
    std::vector<std::uint32_t> identity(1000);
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(particles.order(), identity);
}

TEST(PositionTieBreakOrder, NaNComponentsOrderAfterNumbers)
{
    const std::vector<vec3f> positions { vec3f(1, 0, 0), vec3f(kNaNCoordinate, 0, 0), vec3f(kNaNCoordinate, 5, 0),
        vec3f(2, kNaNCoordinate, 0), vec3f(2, 3, 0) };
    const PositionTieBreakOrder order(positions.data());
    const auto rec = [](std::uint64_t key, std::uint32_t index) { return IdPair64 { key, index }; };
    EXPECT_TRUE(order(rec(7, 0), rec(7, 1)));
    EXPECT_FALSE(order(rec(7, 1), rec(7, 0)));
    EXPECT_TRUE(order(rec(7, 1), rec(7, 2))) << "NaN equals NaN, y decides";
    EXPECT_FALSE(order(rec(7, 2), rec(7, 1)));
    EXPECT_TRUE(order(rec(7, 4), rec(7, 3)));
    EXPECT_FALSE(order(rec(7, 1), rec(7, 1)));
    EXPECT_TRUE(order(rec(6, 1), rec(7, 0))) << "keys decide first";
}

TEST(ParticleBVHFactory, NaNPositionsSortBehindNumbersInEveryMethod)
{
    SortSettingsGuard guard;
    // One cell for every item: the whole order is the tie-break. A third of the positions hold a NaN.
    std::vector<vec3f> points = randomPoints(2000, 11);
    for (std::size_t i = 0; i < points.size(); i += 3)
        points[i][i % 2] = kNaNCoordinate;
    const GenericGridDomain<float> domain { 1.0f, 1.0f, vec3f(0.0f, 0.0f, 0.0f) };
    for (Method method : kSortingMethods) {
        guard.use(method);
        ReorderSet particles(points);
        ParticleBVHFactory::reorderInDomain(
            &particles.set, particles.count(), domain, true, ParticleBVHFactory::DefaultFilterFunc());
        std::vector<std::uint32_t> order = particles.order();
        const PositionTieBreakOrder byPosition(points.data());
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return byPosition(IdPair64 { 0, a }, IdPair64 { 0, b });
        })) << static_cast<int>(method);
        std::sort(order.begin(), order.end());
        std::vector<std::uint32_t> all(points.size());
        std::iota(all.begin(), all.end(), 0u);
        EXPECT_EQ(order, all) << "a permutation";
    }
}

TEST(ParticleBVHFactory, ZeroOrOneItemSortsNothing)
{
    ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 0) });
    const auto [records, kept] = ParticleBVHFactory::reorderInDomain(
        &particles.set, 0, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
    EXPECT_TRUE(records->empty());
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 0, 1 }));

    ReorderSet single({ vec3f(3, 0, 0) });
    const auto [one, keptOne] = ParticleBVHFactory::reorderInDomain(
        &single.set, 1, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].id, 9u);
    EXPECT_EQ(keptOne, 1u);
}

TEST(ParticleBVHFactory, OwnKeysWithoutPositionsUseThePlainOrder)
{
    BufferSet set;
    BufferSet::TypedBufferRef<std::uint32_t> ids;
    set.addUniqueBuffer<std::uint32_t>("ID", true, &ids);
    const std::vector<std::uint32_t> values { 40, 7, 99, 7, 3 };
    set.resize(values.size());
    std::copy(values.begin(), values.end(), ids.data());
    const auto [records, kept] = ParticleBVHFactory::reorderBufferSet(
        &set, 5, [&ids](std::uint64_t i) { return std::uint64_t { ids[i] }; }, true,
        [&ids](std::uint64_t i, int, const uint2&) { return ids[i] < 50; });
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(ids.data(), ids.data() + 5), (std::vector<std::uint32_t> { 3, 7, 7, 40, 99 }));
}

TEST(ParticleBVHFactory, ValidationReportsOnlyUnsortedResults)
{
    SortSettingsGuard guard;
    guard.settings().validateSorting = true;
    {
        MessageCapture capture;
        ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0) });
        ParticleBVHFactory::reorderInDomain(
            &particles.set, 3, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    }
    {
        guard.use(Method::None);
        MessageCapture capture;
        ReorderSet particles({ vec3f(3, 0, 0), vec3f(0, 0, 1), vec3f(1, 0, 0) });
        ParticleBVHFactory::reorderInDomain(
            &particles.set, 3, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "Sorting does not work properly!"));
        EXPECT_EQ(particles.order(), (std::vector<std::uint32_t> { 0, 1, 2 })) << "the order is applied all the same";
    }
}

TEST(ParticleBVHFactory, ComputeDomainCoversThePositions)
{
    ReorderSet two({ vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 2.0f, 0.5f), vec3f(kNaNCoordinate, 50.0f, 0.0f) });
    const GenericGridDomain<float> domain = ParticleBVHFactory::computeDomain(two.set, 2);
    EXPECT_EQ(domain.m_cellSize, 3.814697265625e-06f);
    EXPECT_EQ(domain.m_invCellSize, 1.0f / 3.814697265625e-06f);
    EXPECT_EQ(domain.m_origin, vec3f(0.0f, 0.0f, 0.0f));
    // The maximum corner lies in cell 2^19 on the longest axis.
    EXPECT_EQ(ZCurve::cellCoordinate(2.0f * domain.m_invCellSize), 524288);

    ReorderSet one({ vec3f(4.0f, -2.0f, 7.0f) });
    const GenericGridDomain<float> point = ParticleBVHFactory::computeDomain(one.set, 1);
    EXPECT_EQ(point.m_cellSize, 1e-6f);
    EXPECT_EQ(point.m_invCellSize, 1e6f);
    EXPECT_EQ(point.m_origin, vec3f(4.0f, -2.0f, 7.0f));
    EXPECT_EQ(ParticleBVHFactory::mortonKey(point, vec3f(4.0f, -2.0f, 7.0f)), 0u);

    // Many points on all threads.
    const std::vector<vec3f> points = randomPoints(20000, 2);
    ReorderSet many(points);
    const GenericGridDomain<float> wide = ParticleBVHFactory::computeDomain(many.set, many.count());
    vec3f lo = points[0];
    for (const vec3f& p : points)
        for (int axis = 0; axis < 3; ++axis)
            lo[axis] = std::min(lo[axis], p[axis]);
    EXPECT_EQ(wide.m_origin, lo);
}

TEST(ParticleBVHFactory, RefusesBadInput)
{
    ReorderSet particles({ vec3f(0, 0, 0) });
    expectCriticalThrow<std::runtime_error>(
        [&] { ParticleBVHFactory::computeDomain(particles.set, 0); }, "Zero particles passed to computeDomain!");
    expectCriticalThrow<std::invalid_argument>(
        [&] {
            ParticleBVHFactory::reorderInDomain(
                &particles.set, 2, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        },
        "Item count 2 passed to the particle re-sort exceeds the set's 1 items!");

    BufferSet none;
    none.addUniqueBuffer<float>("Mass", true);
    none.resize(2);
    expectCriticalThrow<std::invalid_argument>(
        [&] { ParticleBVHFactory::computeDomain(none, 2); }, "Buffer Position does not exist!");

    BufferSet wrong;
    wrong.addUniqueBuffer<float>("Position", true);
    wrong.resize(2);
    expectCriticalThrow<std::invalid_argument>(
        [&] { ParticleBVHFactory::computeDomain(wrong, 2); }, "Buffer has wrong type!");
    expectCriticalThrow<std::invalid_argument>(
        [&] {
            ParticleBVHFactory::reorderInDomain(
                &wrong, 2, unitDomain(0.0f), true, ParticleBVHFactory::DefaultFilterFunc());
        },
        "Buffer has wrong type!");
    expectCriticalThrow<std::invalid_argument>(
        [&] {
            ParticleBVHFactory::reorderBufferSet(
                &wrong, 2, [](std::uint64_t i) { return i; }, false, ParticleBVHFactory::DefaultFilterFunc());
        },
        "Buffer has wrong type!");

    BufferSet disabled;
    disabled.addDisabledUniqueBuffer<vec3f>("Position", true);
    disabled.resize(2);
    expectCriticalThrow<std::invalid_argument>(
        [&] { ParticleBVHFactory::computeDomain(disabled, 2); }, "Buffer Position is disabled!");
    // Own keys do not need positions: a disabled "Position" only drops the tie-break.
    const auto [records, kept] = ParticleBVHFactory::reorderBufferSet(
        &disabled, 2, [](std::uint64_t i) { return 5 - i; }, true, ParticleBVHFactory::DefaultFilterFunc());
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ((*records)[0].ref, 1u);
}
