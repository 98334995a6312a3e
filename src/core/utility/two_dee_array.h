#pragma once

#include "core/utility/error_reporting.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

/// A fixed grid of width x height cells stored row by row: cell (x, y) is element x + width * y.
/// The grid only stores its cells; cells that need set-up (OpenMP locks) are initialised and destroyed
/// by the owner.
template <class T>
class TwoDeeArray
{
public:
    TwoDeeArray() = default;
    /// Throws std::invalid_argument for a negative dimension or more cells than a 32-bit index reaches.
    TwoDeeArray(int32_t width, int32_t height, const T& value = T());
    TwoDeeArray(const TwoDeeArray&) = default;
    TwoDeeArray(TwoDeeArray&&) noexcept = default;
    TwoDeeArray& operator=(const TwoDeeArray&) = default;
    TwoDeeArray& operator=(TwoDeeArray&&) noexcept = default;
    virtual ~TwoDeeArray() = default;

    /// x + width * y; throws std::out_of_range "Array index not valid" outside the grid.
    int32_t index(int32_t x, int32_t y) const;
    T& at(int32_t x, int32_t y) { return m_Data[static_cast<std::size_t>(index(x, y))]; }
    const T& at(int32_t x, int32_t y) const { return m_Data[static_cast<std::size_t>(index(x, y))]; }

    int32_t width() const { return m_Width; }
    int32_t height() const { return m_Height; }
    std::vector<T>& data() { return m_Data; }
    const std::vector<T>& data() const { return m_Data; }

private:
    int32_t m_Width = 0;
    int32_t m_Height = 0;
    std::vector<T> m_Data;
};

template <class T>
TwoDeeArray<T>::TwoDeeArray(int32_t width, int32_t height, const T& value)
{
    // Cell indices are 32-bit, so the product must stay within that range.
    if (width < 0 || height < 0 || (height != 0 && width > std::numeric_limits<int32_t>::max() / height)) {
        throwCritical<std::invalid_argument>("Array dimensions not valid");
    }
    m_Width = width;
    m_Height = height;
    m_Data.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
}

template <class T>
int32_t TwoDeeArray<T>::index(int32_t x, int32_t y) const
{
    if (x < 0 || x >= m_Width || y < 0 || y >= m_Height)
        throw std::out_of_range("Array index not valid");
    return x + m_Width * y;
}

} // namespace Merix::Core
