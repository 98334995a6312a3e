#pragma once

#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace Merix::Core {

class AABB;
class Ray;

/// Which stretches of one traced ray are clipped away: the transitions between unclipped and clipped, ordered
/// by ray parameter, and the state of the ray before the first one. The point at parameter t is clipped exactly
/// when the number of events with parameter ≤ t, modulo 2, equals `inverted`. A new mask clips the whole ray;
/// inverted, it clips nothing. Clipping objects and volume domains build one per traced ray.
class RayMask
{
public:
    /// One transition; `normal` points from the unclipped side of the surface into the clipped side.
    struct InsideOutEvent
    {
        float t = 0.0f;
        Math::vec3f normal;
    };
    static_assert(std::is_trivially_copyable_v<InsideOutEvent>);

    /// The events of a mask. Masks are built per traced ray and rarely hold more than a few events, so the
    /// first eight live inside the object and only longer lists take heap memory.
    class Events
    {
    public:
        static constexpr std::size_t kInlineCapacity = 8;

        Events() = default;
        Events(const Events& other);
        Events(Events&& other) noexcept;
        Events& operator=(const Events& other);
        Events& operator=(Events&& other) noexcept;
        ~Events() = default;

        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::size_t capacity() const { return m_heap ? m_capacity : kInlineCapacity; }
        /// Whether the events have left the inline storage.
        bool onHeap() const { return m_heap != nullptr; }

        InsideOutEvent* data() { return m_heap ? m_heap.get() : inlineEvents(); }
        const InsideOutEvent* data() const
        {
            return m_heap ? m_heap.get() : reinterpret_cast<const InsideOutEvent*>(m_inline);
        }
        InsideOutEvent& operator[](std::size_t i) { return data()[i]; }
        const InsideOutEvent& operator[](std::size_t i) const { return data()[i]; }
        InsideOutEvent* begin() { return data(); }
        InsideOutEvent* end() { return data() + m_size; }
        const InsideOutEvent* begin() const { return data(); }
        const InsideOutEvent* end() const { return data() + m_size; }

        [[gnu::always_inline]] void push_back(const InsideOutEvent& event)
        {
            if (m_size == capacity())
                grow(m_size + 1);
            data()[m_size++] = event;
        }
        /// Keeps the storage for the next use.
        void clear() { m_size = 0; }
        void reserve(std::size_t count)
        {
            if (count > capacity())
                grow(count);
        }
        /// Exchanges the lists; inline events are copied, heap storage changes hands.
        void swap(Events& other) noexcept;
        /// Sets the size to `count`, at most the capacity; the events up to it must have been written through
        /// `data()`. Builders that know their few events fit write them in place this way.
        void resizeWithin(std::size_t count) { m_size = count; }

    private:
        void grow(std::size_t count);
        InsideOutEvent* inlineEvents() { return reinterpret_cast<InsideOutEvent*>(m_inline); }

        std::unique_ptr<InsideOutEvent[]> m_heap;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;
        // Raw bytes: a mask is made per traced ray, and its unused inline events need no initialisation.
        alignas(InsideOutEvent) unsigned char m_inline[kInlineCapacity * sizeof(InsideOutEvent)];
    };

    /// The parameter and normal of the event that `getNextInsideOutEvent` returns past the last transition.
    static constexpr float kNoEventParameter = 9999999.0f;

    /// Ascending by parameter; events with equal parameters keep no guaranteed order.
    void sortEvents();
    /// Unclipped and clipped stretches swap; each normal is negated so that it again points into the clipped side.
    void invert();
    /// This mask becomes the one under which a point is unclipped exactly when it is unclipped under both masks.
    /// Both event lists must be sorted; the result is. At equal parameters this mask's event comes first.
    void intersect(const RayMask& other);
    bool isClipped(float t) const;
    /// The first event with a parameter strictly above `t`, else (kNoEventParameter, (0, 0, 0)).
    InsideOutEvent getNextInsideOutEvent(float t) const;

    /// The mask under which the inside of a rotated box is unclipped (clipped with `invert`). The columns of
    /// `rotation` are the box's axes in world coordinates; `box` is its extent in the frame of the coordinates
    /// rotationᵀ · p of world points p. An invalid box gives no events.
    static RayMask ofBox(const Ray& ray, const Math::matrix33f& rotation, const AABB& box, bool invert);
    /// `ofBox` with the identity rotation: `box` is in world coordinates.
    static RayMask ofUnturnedBox(const Ray& ray, const AABB& box, bool invert);

    Events events;
    /// True when the ray is unclipped before its first transition.
    bool inverted = false;
};

} // namespace Merix::Core
