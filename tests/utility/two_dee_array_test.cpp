#include "core/utility/two_dee_array.h"

#include "common/expect_critical.h"

#include <string>
#include <type_traits>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

TEST(TwoDeeArray, CellsAreStoredRowByRow)
{
    TwoDeeArray<int> grid(4, 3, 7);
    EXPECT_EQ(grid.width(), 4);
    EXPECT_EQ(grid.height(), 3);
    EXPECT_EQ(grid.data(), std::vector<int>(12, 7));
    EXPECT_EQ(grid.index(3, 2), 11);
    EXPECT_EQ(grid.index(1, 2), 9);

    grid.at(1, 2) = 5;
    EXPECT_EQ(grid.data()[9], 5);
    const TwoDeeArray<int>& view = grid;
    EXPECT_EQ(view.at(1, 2), 5);
}

TEST(TwoDeeArray, IndicesOutsideTheGridAreRejected)
{
    const TwoDeeArray<float> grid(4, 3, 0.f);
    const int outside[][2] = {{4, 0}, {0, 3}, {-1, 0}, {0, -1}, {4, 3}, {-2147483647 - 1, 0}};
    for (const auto& xy : outside) {
        SCOPED_TRACE(testing::Message() << "(" << xy[0] << ", " << xy[1] << ")");
        for (bool viaAt : {false, true}) {
            try {
                if (viaAt)
                    grid.at(xy[0], xy[1]);
                else
                    grid.index(xy[0], xy[1]);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& error) {
                EXPECT_EQ(std::string(error.what()), "Array index not valid");
            }
        }
    }
    const TwoDeeArray<float> empty;
    EXPECT_THROW(empty.index(0, 0), std::out_of_range);
}

TEST(TwoDeeArray, DimensionsThatNoIndexCanReachAreRejected)
{
    const int invalid[][2] = {{-1, 3}, {3, -1}, {65536, 65536}};
    for (const auto& size : invalid) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        expectCriticalThrow<std::invalid_argument>([&] { TwoDeeArray<char> grid(size[0], size[1], 'a'); },
                                                   "Array dimensions not valid");
    }
    const TwoDeeArray<char> flat(0, 5, 'a');
    EXPECT_TRUE(flat.data().empty());
}

TEST(TwoDeeArray, IsPolymorphicAndCopiesItsCells)
{
    static_assert(std::has_virtual_destructor_v<TwoDeeArray<std::vector<float>>>);
    TwoDeeArray<std::vector<float>> samples(2, 2, {1.f});
    samples.at(1, 1).push_back(2.f);
    const TwoDeeArray<std::vector<float>> copy = samples;
    EXPECT_EQ(copy.at(1, 1), (std::vector<float>{1.f, 2.f}));
    EXPECT_EQ(copy.at(0, 1), (std::vector<float>{1.f}));
}
