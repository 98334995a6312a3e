#pragma once

// The closed list of element types that buffer columns hold. Everything that must exist once per element type
// (the enumeration, the traits, the column instantiations and their extern declarations, the prototype table,
// type-erased dispatch) is generated from the one table MERIX_FOR_EACH_ELEMENT_TYPE below; sub-lists are
// selected from it, never written out again.

#include "core/buffers/parent_id_and_level.h"
#include "core/buffers/rle_ray_hit.h"
#include "core/utility/color32.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"
#include "core/utility/small_vector.h"

#include <cstddef>
#include <optional>
#include <type_traits>
#include <typeindex>

namespace Merix::Core {

// Per-item lists. The number names the width of the list's size and capacity fields (16, 32 or 64 bits), which
// fixes the item size at 12, 16 or 24 bytes. The two step-2 lists exist as plain columns only.
using IntList16 = SmallVector<int, unsigned short, DefaultMemoryAllocator, 8>;
using IntList32 = SmallVector<int, unsigned int, DefaultMemoryAllocator, 8>;
using IntList64 = SmallVector<int, unsigned long, DefaultMemoryAllocator, 8>;
using UIntList16 = SmallVector<unsigned int, unsigned short, DefaultMemoryAllocator, 8>;
using UIntList32 = SmallVector<unsigned int, unsigned int, DefaultMemoryAllocator, 8>;
using UIntList64 = SmallVector<unsigned int, unsigned long, DefaultMemoryAllocator, 8>;
using FloatList16 = SmallVector<float, unsigned short, DefaultMemoryAllocator, 8>;
using FloatList32 = SmallVector<float, unsigned int, DefaultMemoryAllocator, 8>;
using FloatList64 = SmallVector<float, unsigned long, DefaultMemoryAllocator, 8>;
using DoubleList16 = SmallVector<double, unsigned short, DefaultMemoryAllocator, 8>;
using DoubleList32 = SmallVector<double, unsigned int, DefaultMemoryAllocator, 8>;
using DoubleList64 = SmallVector<double, unsigned long, DefaultMemoryAllocator, 8>;
using Vec2fList16 = SmallVector<Math::vec2f, unsigned short, DefaultMemoryAllocator, 8>;
using Vec2fList32 = SmallVector<Math::vec2f, unsigned int, DefaultMemoryAllocator, 8>;
using Vec2fList64 = SmallVector<Math::vec2f, unsigned long, DefaultMemoryAllocator, 8>;
using Vec2dList16 = SmallVector<Math::vec2d, unsigned short, DefaultMemoryAllocator, 8>;
using Vec2dList32 = SmallVector<Math::vec2d, unsigned int, DefaultMemoryAllocator, 8>;
using Vec2dList64 = SmallVector<Math::vec2d, unsigned long, DefaultMemoryAllocator, 8>;
using Vec3fList16 = SmallVector<Math::vec3f, unsigned short, DefaultMemoryAllocator, 8>;
using Vec3fList32 = SmallVector<Math::vec3f, unsigned int, DefaultMemoryAllocator, 8>;
using Vec3fList64 = SmallVector<Math::vec3f, unsigned long, DefaultMemoryAllocator, 8>;
using Vec3dList16 = SmallVector<Math::vec3d, unsigned short, DefaultMemoryAllocator, 8>;
using Vec3dList32 = SmallVector<Math::vec3d, unsigned int, DefaultMemoryAllocator, 8>;
using Vec3dList64 = SmallVector<Math::vec3d, unsigned long, DefaultMemoryAllocator, 8>;
using Vec3fListStep2 = SmallVector<Math::vec3f, unsigned int, DefaultMemoryAllocator, 2>;
using RayHitList = SmallVector<RLERayHit, unsigned int, DefaultMemoryAllocator, 2>;

// MERIX_ELEMENT_TYPE_TABLE(F, A) calls F(A, Name, Type, ItemBytes, Prototype) once per element type, in the
// engine's order. Prototype is the column class the persistent type registry holds for the type:
// Plain (TypedBuffer), OfLists (TypedBufferOfLists) or None (no prototype: columns made by type only).
#define MERIX_ELEMENT_TYPE_TABLE(F, A)                                                                                 \
    F(A, Bool, bool, 1, Plain)                                                                                         \
    F(A, Char, char, 1, Plain)                                                                                         \
    F(A, UnsignedChar, unsigned char, 1, Plain)                                                                        \
    F(A, Int, int, 4, Plain)                                                                                           \
    F(A, UnsignedInt, unsigned int, 4, Plain)                                                                          \
    F(A, Float, float, 4, Plain)                                                                                       \
    F(A, Double, double, 8, Plain)                                                                                     \
    F(A, Vec2f, ::Merix::Math::vec2f, 8, Plain)                                                                        \
    F(A, Vec2d, ::Merix::Math::vec2d, 16, Plain)                                                                       \
    F(A, Vec3f, ::Merix::Math::vec3f, 12, Plain)                                                                       \
    F(A, Vec3d, ::Merix::Math::vec3d, 24, Plain)                                                                       \
    F(A, Vec4f, ::Merix::Math::vec4f, 16, Plain)                                                                       \
    F(A, Quatf, ::Merix::Math::quatf, 16, Plain)                                                                       \
    F(A, Quatd, ::Merix::Math::quatd, 32, Plain)                                                                       \
    F(A, Matrix33f, ::Merix::Math::matrix33f, 36, Plain)                                                               \
    F(A, Matrix33d, ::Merix::Math::matrix33d, 72, Plain)                                                               \
    F(A, Matrix44f, ::Merix::Math::matrix44f, 64, Plain)                                                               \
    F(A, Matrix44d, ::Merix::Math::matrix44d, 128, Plain)                                                              \
    F(A, Color32, ::Merix::Core::Color32, 4, Plain)                                                                    \
    F(A, ParentIdAndLevel, ::Merix::Core::ParentIdAndLevel, 8, None)                                                   \
    F(A, IntList16, ::Merix::Core::IntList16, 12, OfLists)                                                             \
    F(A, IntList32, ::Merix::Core::IntList32, 16, OfLists)                                                             \
    F(A, IntList64, ::Merix::Core::IntList64, 24, OfLists)                                                             \
    F(A, UIntList16, ::Merix::Core::UIntList16, 12, OfLists)                                                           \
    F(A, UIntList32, ::Merix::Core::UIntList32, 16, OfLists)                                                           \
    F(A, UIntList64, ::Merix::Core::UIntList64, 24, OfLists)                                                           \
    F(A, FloatList16, ::Merix::Core::FloatList16, 12, OfLists)                                                         \
    F(A, FloatList32, ::Merix::Core::FloatList32, 16, OfLists)                                                         \
    F(A, FloatList64, ::Merix::Core::FloatList64, 24, OfLists)                                                         \
    F(A, DoubleList16, ::Merix::Core::DoubleList16, 12, OfLists)                                                       \
    F(A, DoubleList32, ::Merix::Core::DoubleList32, 16, OfLists)                                                       \
    F(A, DoubleList64, ::Merix::Core::DoubleList64, 24, OfLists)                                                       \
    F(A, Vec2fList16, ::Merix::Core::Vec2fList16, 12, OfLists)                                                         \
    F(A, Vec2fList32, ::Merix::Core::Vec2fList32, 16, OfLists)                                                         \
    F(A, Vec2fList64, ::Merix::Core::Vec2fList64, 24, OfLists)                                                         \
    F(A, Vec2dList16, ::Merix::Core::Vec2dList16, 12, OfLists)                                                         \
    F(A, Vec2dList32, ::Merix::Core::Vec2dList32, 16, OfLists)                                                         \
    F(A, Vec2dList64, ::Merix::Core::Vec2dList64, 24, OfLists)                                                         \
    F(A, Vec3fList16, ::Merix::Core::Vec3fList16, 12, OfLists)                                                         \
    F(A, Vec3fList32, ::Merix::Core::Vec3fList32, 16, OfLists)                                                         \
    F(A, Vec3fList64, ::Merix::Core::Vec3fList64, 24, OfLists)                                                         \
    F(A, Vec3dList16, ::Merix::Core::Vec3dList16, 12, OfLists)                                                         \
    F(A, Vec3dList32, ::Merix::Core::Vec3dList32, 16, OfLists)                                                         \
    F(A, Vec3dList64, ::Merix::Core::Vec3dList64, 24, OfLists)                                                         \
    F(A, Vec3fListStep2, ::Merix::Core::Vec3fListStep2, 16, None)                                                      \
    F(A, RayHitList, ::Merix::Core::RayHitList, 16, None)

#define MERIX_ELEMENT_TYPE_APPLY(X, Name, Type, ItemBytes, Prototype) X(Name, Type, ItemBytes, Prototype)

/// X(Name, Type, ItemBytes, Prototype) for each of the 46 element types.
#define MERIX_FOR_EACH_ELEMENT_TYPE(X) MERIX_ELEMENT_TYPE_TABLE(MERIX_ELEMENT_TYPE_APPLY, X)

#define MERIX_ELEMENT_TYPE_WHEN_OfLists(X, Name, Type, ItemBytes, Prototype) X(Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_WHEN_Plain(X, Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_WHEN_None(X, Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_SELECT_OF_LISTS(X, Name, Type, ItemBytes, Prototype)                                        \
    MERIX_ELEMENT_TYPE_WHEN_##Prototype(X, Name, Type, ItemBytes, Prototype)

/// X(Name, Type, ItemBytes, Prototype) for the 24 list types whose registered prototype is a TypedBufferOfLists.
#define MERIX_FOR_EACH_LIST_PROTOTYPE_ELEMENT_TYPE(X) MERIX_ELEMENT_TYPE_TABLE(MERIX_ELEMENT_TYPE_SELECT_OF_LISTS, X)

#define MERIX_ELEMENT_TYPE_UNLESS_OfLists(X, Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_UNLESS_Plain(X, Name, Type, ItemBytes, Prototype) X(Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_UNLESS_None(X, Name, Type, ItemBytes, Prototype) X(Name, Type, ItemBytes, Prototype)
#define MERIX_ELEMENT_TYPE_SELECT_NOT_OF_LISTS(X, Name, Type, ItemBytes, Prototype)                                    \
    MERIX_ELEMENT_TYPE_UNLESS_##Prototype(X, Name, Type, ItemBytes, Prototype)

/// X(Name, Type, ItemBytes, Prototype) for the other 22 element types (a plain prototype or none).
#define MERIX_FOR_EACH_NON_LIST_PROTOTYPE_ELEMENT_TYPE(X)                                                              \
    MERIX_ELEMENT_TYPE_TABLE(MERIX_ELEMENT_TYPE_SELECT_NOT_OF_LISTS, X)

/// The element types by name, in table order.
enum class ElementType : int {
#define MERIX_ELEMENT_TYPE_ENUMERATOR(Name, Type, ItemBytes, Prototype) Name,
    MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_ENUMERATOR)
#undef MERIX_ELEMENT_TYPE_ENUMERATOR
};

/// The column class of an element type's registered prototype.
enum class PrototypeKind { Plain, OfLists, None };

inline constexpr int kElementTypeCount = 0
#define MERIX_ELEMENT_TYPE_COUNT(Name, Type, ItemBytes, Prototype) +1
    MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_COUNT)
#undef MERIX_ELEMENT_TYPE_COUNT
    ;
static_assert(kElementTypeCount == 46);

/// Facts of one element type; `kIsElementType` is false for every other type.
template <class T>
struct ElementTypeTraits
{
    static constexpr bool kIsElementType = false;
};

#define MERIX_ELEMENT_TYPE_TRAITS(Name, Type, ItemBytes, Prototype)                                                    \
    template <>                                                                                                        \
    struct ElementTypeTraits<Type>                                                                                     \
    {                                                                                                                  \
        static constexpr bool kIsElementType = true;                                                                   \
        static constexpr ElementType kElementType = ElementType::Name;                                                 \
        static constexpr std::size_t kItemBytes = ItemBytes;                                                           \
        static constexpr PrototypeKind kPrototype = PrototypeKind::Prototype;                                          \
        static constexpr const char* kName = #Name;                                                                    \
    };                                                                                                                 \
    static_assert(sizeof(Type) == (ItemBytes), "item size of " #Name " differs from its stored size");
MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_TRAITS)
#undef MERIX_ELEMENT_TYPE_TRAITS

template <class T>
inline constexpr bool kIsElementType = ElementTypeTraits<std::remove_const_t<T>>::kIsElementType;

/// True for the per-item lists (SmallVector element types).
template <class T>
struct IsListElementType : std::false_type
{ };
template <class E, class S, class A, std::size_t N>
struct IsListElementType<SmallVector<E, S, A, N>> : std::true_type
{ };

/// Whether the items of an element type are lists, from the type's enumerator.
constexpr bool isListElementType(ElementType type)
{
    switch (type) {
#define MERIX_ELEMENT_TYPE_IS_LIST(Name, Type, ItemBytes, Prototype)                                                   \
    case ElementType::Name:                                                                                            \
        return IsListElementType<Type>::value;
        MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_IS_LIST)
#undef MERIX_ELEMENT_TYPE_IS_LIST
    }
    return false;
}

/// A list of types, for typed tests and compile-time walks over the element types.
template <class... Ts>
struct TypeList
{
    static constexpr std::size_t kSize = sizeof...(Ts);
};

template <class... Ts, class... Us>
TypeList<Ts..., Us...> operator+(TypeList<Ts...>, TypeList<Us...>)
{
    return {};
}

/// The types of List for which Predicate<T>::value holds, in order.
template <template <class> class Predicate, class List>
struct FilterTypes;
template <template <class> class Predicate, class... Ts>
struct FilterTypes<Predicate, TypeList<Ts...>>
{
    using Type
        = decltype((TypeList<> {} + ... + std::conditional_t<Predicate<Ts>::value, TypeList<Ts>, TypeList<>> {}));
};

namespace ElementTypeDetail {
template <class List>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>>
{
    using Type = TypeList<Rest...>;
};
template <class T>
struct IsPlainElementType : std::bool_constant<!IsListElementType<T>::value>
{ };
template <class T>
struct HasListPrototype : std::bool_constant<ElementTypeTraits<T>::kPrototype == PrototypeKind::OfLists>
{ };
} // namespace ElementTypeDetail

#define MERIX_ELEMENT_TYPE_WITH_LEADING_COMMA(Name, Type, ItemBytes, Prototype) , Type
/// All 46 element types in table order.
using ElementTypes = ElementTypeDetail::DropFirst<
    TypeList<void MERIX_FOR_EACH_ELEMENT_TYPE(MERIX_ELEMENT_TYPE_WITH_LEADING_COMMA)>>::Type;
#undef MERIX_ELEMENT_TYPE_WITH_LEADING_COMMA

/// The 26 list types.
using ListElementTypes = FilterTypes<IsListElementType, ElementTypes>::Type;
/// The 20 types whose items own nothing (numbers, vectors, quaternions, matrices, records).
using PlainElementTypes = FilterTypes<ElementTypeDetail::IsPlainElementType, ElementTypes>::Type;
/// The 24 list types with a TypedBufferOfLists prototype.
using ListPrototypeElementTypes = FilterTypes<ElementTypeDetail::HasListPrototype, ElementTypes>::Type;

static_assert(ElementTypes::kSize == 46 && ListElementTypes::kSize == 26 && PlainElementTypes::kSize == 20
    && ListPrototypeElementTypes::kSize == 24);

/// The element type whose type index is `type`; empty for any other type.
std::optional<ElementType> elementTypeOf(const std::type_index& type);

} // namespace Merix::Core
