#pragma once

#include "core/utility/host_build_check.h"

#include <tuple>
#include <type_traits>

namespace Merix::Core::TupleHelper {

/// Whether the std::tuple `Tuple` has an element of type `T`: `HasType<T, Tuple>::value`.
template <class T, class Tuple>
struct HasType;

template <class T, class... Elements>
struct HasType<T, std::tuple<Elements...>> : std::bool_constant<(std::is_same_v<T, Elements> || ...)>
{ };

template <class T, class Tuple>
inline constexpr bool hasType = HasType<T, Tuple>::value;

} // namespace Merix::Core::TupleHelper
