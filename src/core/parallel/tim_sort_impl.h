#pragma once

#ifndef MERIX_TIM_SORT_PARTS
#error "core/parallel/tim_sort_impl.h is part of core/parallel/tim_sort.h; include that header"
#endif

// Template bodies of TimSort; included at the end of tim_sort.h.

#include <algorithm>

namespace Merix::Core::Sorting {

template <class It, class Less>
typename TimSort<It, Less>::difference_type TimSort<It, Less>::minRunLength(difference_type n)
{
    difference_type r = 0;
    while (n >= kMinMerge) {
        r |= (n & 1);
        n >>= 1;
    }
    return n + r;
}

template <class It, class Less>
void TimSort<It, Less>::sort(It first, It last, compare_type compare)
{
    difference_type remaining = last - first;
    if (remaining < 2)
        return;

    if (remaining < kMinMerge) {
        const difference_type initialRun = countRunAndMakeAscending(first, last, compare);
        binarySort(first, last, first + initialRun, compare);
        return;
    }

    TimSort ts(std::move(compare));
    const difference_type minRun = minRunLength(remaining);
    It lo = first;
    do {
        difference_type runLength = countRunAndMakeAscending(lo, last, ts.compare);
        if (runLength < minRun) {
            const difference_type forced = std::min(remaining, minRun);
            binarySort(lo, lo + forced, lo + runLength, ts.compare);
            runLength = forced;
        }
        ts.pushRun(lo, runLength);
        ts.mergeCollapse();
        lo += runLength;
        remaining -= runLength;
    } while (remaining != 0);
    ts.mergeForceCollapse();
}

template <class It, class Less>
typename TimSort<It, Less>::difference_type TimSort<It, Less>::countRunAndMakeAscending(
    It lo, It hi, const compare_type& compare)
{
    It runHi = lo + 1;
    if (runHi == hi)
        return 1;
    // Only strictly descending stretches are reversed, so equal elements never change order.
    if (compare.lt(*runHi, *lo)) {
        ++runHi;
        while (runHi < hi && compare.lt(*runHi, *(runHi - 1)))
            ++runHi;
        std::reverse(lo, runHi);
    } else {
        ++runHi;
        while (runHi < hi && compare.ge(*runHi, *(runHi - 1)))
            ++runHi;
    }
    return runHi - lo;
}

template <class It, class Less>
void TimSort<It, Less>::binarySort(It lo, It hi, It start, const compare_type& compare)
{
    if (start == lo)
        ++start;
    for (; start < hi; ++start) {
        value_type pivot = std::move(*start);
        // After every element not greater than the pivot: equal elements keep their order.
        const It position = std::upper_bound(lo, start, pivot, compare.lessFunction());
        std::move_backward(position, start, start + 1);
        *position = std::move(pivot);
    }
}

template <class It, class Less>
void TimSort<It, Less>::mergeCollapse()
{
    // Only the top three runs are examined; deeper imbalance costs speed, never correctness.
    while (runStack.size() > 1) {
        difference_type n = static_cast<difference_type>(runStack.size()) - 2;
        if (n > 0 && runStack[n - 1].length <= runStack[n].length + runStack[n + 1].length) {
            if (runStack[n - 1].length < runStack[n + 1].length)
                --n;
            mergeAt(n);
        } else if (runStack[n].length <= runStack[n + 1].length) {
            mergeAt(n);
        } else {
            break;
        }
    }
}

template <class It, class Less>
void TimSort<It, Less>::mergeForceCollapse()
{
    while (runStack.size() > 1) {
        difference_type n = static_cast<difference_type>(runStack.size()) - 2;
        if (n > 0 && runStack[n - 1].length < runStack[n + 1].length)
            --n;
        mergeAt(n);
    }
}

template <class It, class Less>
void TimSort<It, Less>::mergeAt(difference_type i)
{
    const difference_type stackSize = static_cast<difference_type>(runStack.size());
    It base1 = runStack[i].base;
    difference_type len1 = runStack[i].length;
    const It base2 = runStack[i + 1].base;
    difference_type len2 = runStack[i + 1].length;

    runStack[i].length = len1 + len2;
    if (i == stackSize - 3)
        runStack[i + 1] = runStack[i + 2];
    runStack.pop_back();

    // Elements of run 1 that belong before run 2's first element are already in place.
    const difference_type k = gallopRight(*base2, base1, len1, 0);
    base1 += k;
    len1 -= k;
    if (len1 == 0)
        return;

    // Elements of run 2 that belong after run 1's last element are already in place.
    len2 = gallopLeft(*(base1 + (len1 - 1)), base2, len2, len2 - 1);
    if (len2 == 0)
        return;

    if (len1 <= len2)
        mergeLo(base1, len1, base2, len2);
    else
        mergeHi(base1, len1, base2, len2);
}

template <class It, class Less>
template <class Iter>
typename TimSort<It, Less>::difference_type TimSort<It, Less>::gallopLeft(
    const value_type& key, Iter base, difference_type len, difference_type hint) const
{
    difference_type lastOffset = 0;
    difference_type offset = 1;
    // Growing the offset past the stretch takes the whole rest, which also bounds the doublings.
    auto grow = [](difference_type current, difference_type maxOffset) {
        return current < maxOffset / 2 ? 2 * current + 1 : maxOffset;
    };

    if (compare.gt(key, base[hint])) {
        const difference_type maxOffset = len - hint;
        while (offset < maxOffset && compare.gt(key, base[hint + offset])) {
            lastOffset = offset;
            offset = grow(offset, maxOffset);
        }
        offset = std::min(offset, maxOffset);
        lastOffset += hint;
        offset += hint;
    } else {
        const difference_type maxOffset = hint + 1;
        while (offset < maxOffset && compare.le(key, base[hint - offset])) {
            lastOffset = offset;
            offset = grow(offset, maxOffset);
        }
        offset = std::min(offset, maxOffset);
        const difference_type previous = lastOffset;
        lastOffset = hint - offset;
        offset = hint - previous;
    }
    return std::lower_bound(base + (lastOffset + 1), base + offset, key, compare.lessFunction()) - base;
}

template <class It, class Less>
template <class Iter>
typename TimSort<It, Less>::difference_type TimSort<It, Less>::gallopRight(
    const value_type& key, Iter base, difference_type len, difference_type hint) const
{
    difference_type lastOffset = 0;
    difference_type offset = 1;
    auto grow = [](difference_type current, difference_type maxOffset) {
        return current < maxOffset / 2 ? 2 * current + 1 : maxOffset;
    };

    if (compare.lt(key, base[hint])) {
        const difference_type maxOffset = hint + 1;
        while (offset < maxOffset && compare.lt(key, base[hint - offset])) {
            lastOffset = offset;
            offset = grow(offset, maxOffset);
        }
        offset = std::min(offset, maxOffset);
        const difference_type previous = lastOffset;
        lastOffset = hint - offset;
        offset = hint - previous;
    } else {
        const difference_type maxOffset = len - hint;
        while (offset < maxOffset && compare.ge(key, base[hint + offset])) {
            lastOffset = offset;
            offset = grow(offset, maxOffset);
        }
        offset = std::min(offset, maxOffset);
        lastOffset += hint;
        offset += hint;
    }
    return std::upper_bound(base + (lastOffset + 1), base + offset, key, compare.lessFunction()) - base;
}

template <class It, class Less>
void TimSort<It, Less>::mergeLo(It base1, difference_type len1, It base2, difference_type len2)
{
    mergeBuffer.clear();
    mergeBuffer.reserve(static_cast<std::size_t>(len1));
    mergeBuffer.insert(mergeBuffer.end(), base1, base1 + len1);

    // Positions are kept as offsets so that no iterator is ever formed outside its range.
    const auto buffer = mergeBuffer.begin();
    difference_type cursor1 = 0; // in the buffer
    It cursor2 = base2;
    It dest = base1;

    *dest++ = std::move(*cursor2++);
    if (--len2 == 0) {
        std::move(buffer + cursor1, buffer + cursor1 + len1, dest);
        return;
    }
    if (len1 == 1) {
        std::move(cursor2, cursor2 + len2, dest);
        *(dest + len2) = std::move(buffer[cursor1]);
        return;
    }

    int minGallop = gallopThreshold;
    for (;;) {
        difference_type count1 = 0; // consecutive wins of run 1
        difference_type count2 = 0; // consecutive wins of run 2

        // One at a time; ties go to run 1, which keeps the sort stable.
        do {
            if (compare.lt(*cursor2, buffer[cursor1])) {
                *dest++ = std::move(*cursor2++);
                ++count2;
                count1 = 0;
                if (--len2 == 0)
                    goto epilogue;
            } else {
                *dest++ = std::move(buffer[cursor1++]);
                ++count1;
                count2 = 0;
                if (--len1 == 1)
                    goto epilogue;
            }
        } while ((count1 | count2) < minGallop);

        // Galloping, while either run keeps winning by long stretches.
        do {
            count1 = gallopRight(*cursor2, buffer + cursor1, len1, 0);
            if (count1 != 0) {
                dest = std::move(buffer + cursor1, buffer + cursor1 + count1, dest);
                cursor1 += count1;
                len1 -= count1;
                if (len1 <= 1)
                    goto epilogue;
            }
            *dest++ = std::move(*cursor2++);
            if (--len2 == 0)
                goto epilogue;

            count2 = gallopLeft(buffer[cursor1], cursor2, len2, 0);
            if (count2 != 0) {
                dest = std::move(cursor2, cursor2 + count2, dest);
                cursor2 += count2;
                len2 -= count2;
                if (len2 == 0)
                    goto epilogue;
            }
            *dest++ = std::move(buffer[cursor1++]);
            if (--len1 == 1)
                goto epilogue;
            --minGallop;
        } while (count1 >= kMinGallop || count2 >= kMinGallop);
        minGallop = std::max(minGallop, 0) + 2;
    }

epilogue:
    gallopThreshold = std::max(minGallop, 1);
    if (len1 == 1) {
        std::move(cursor2, cursor2 + len2, dest);
        *(dest + len2) = std::move(buffer[cursor1]);
    } else {
        // len1 is 0 only for a comparator that is not a strict weak order; nothing is then lost either.
        std::move(buffer + cursor1, buffer + cursor1 + len1, dest);
    }
}

template <class It, class Less>
void TimSort<It, Less>::mergeHi(It base1, difference_type len1, It base2, difference_type len2)
{
    mergeBuffer.clear();
    mergeBuffer.reserve(static_cast<std::size_t>(len2));
    mergeBuffer.insert(mergeBuffer.end(), base2, base2 + len2);

    // Cursors are offsets of the current (last unmerged) elements: run 1 from base1, run 2 in the
    // buffer, the destination from base1. They may reach -1 but are never used as iterators then.
    const auto buffer = mergeBuffer.begin();
    difference_type cursor1 = len1 - 1;
    difference_type cursor2 = len2 - 1;
    difference_type dest = len1 + len2 - 1;

    base1[dest--] = std::move(base1[cursor1--]);
    if (--len1 == 0) {
        std::move(buffer, buffer + len2, base1 + (dest - (len2 - 1)));
        return;
    }
    if (len2 == 1) {
        dest -= len1;
        cursor1 -= len1;
        std::move_backward(base1 + (cursor1 + 1), base1 + (cursor1 + 1 + len1), base1 + (dest + 1 + len1));
        base1[dest] = std::move(buffer[cursor2]);
        return;
    }

    int minGallop = gallopThreshold;
    for (;;) {
        difference_type count1 = 0;
        difference_type count2 = 0;

        // One at a time; ties go to run 2, the later run, which keeps the sort stable.
        do {
            if (compare.lt(buffer[cursor2], base1[cursor1])) {
                base1[dest--] = std::move(base1[cursor1--]);
                ++count1;
                count2 = 0;
                if (--len1 == 0)
                    goto epilogue;
            } else {
                base1[dest--] = std::move(buffer[cursor2--]);
                ++count2;
                count1 = 0;
                if (--len2 == 1)
                    goto epilogue;
            }
        } while ((count1 | count2) < minGallop);

        do {
            count1 = len1 - gallopRight(buffer[cursor2], base1, len1, len1 - 1);
            if (count1 != 0) {
                dest -= count1;
                cursor1 -= count1;
                len1 -= count1;
                std::move_backward(base1 + (cursor1 + 1), base1 + (cursor1 + 1 + count1), base1 + (dest + 1 + count1));
                if (len1 == 0)
                    goto epilogue;
            }
            base1[dest--] = std::move(buffer[cursor2--]);
            if (--len2 == 1)
                goto epilogue;

            count2 = len2 - gallopLeft(base1[cursor1], buffer, len2, len2 - 1);
            if (count2 != 0) {
                dest -= count2;
                cursor2 -= count2;
                len2 -= count2;
                std::move(buffer + (cursor2 + 1), buffer + (cursor2 + 1 + count2), base1 + (dest + 1));
                if (len2 <= 1)
                    goto epilogue;
            }
            base1[dest--] = std::move(base1[cursor1--]);
            if (--len1 == 0)
                goto epilogue;
            --minGallop;
        } while (count1 >= kMinGallop || count2 >= kMinGallop);
        minGallop = std::max(minGallop, 0) + 2;
    }

epilogue:
    gallopThreshold = std::max(minGallop, 1);
    if (len2 == 1) {
        dest -= len1;
        cursor1 -= len1;
        std::move_backward(base1 + (cursor1 + 1), base1 + (cursor1 + 1 + len1), base1 + (dest + 1 + len1));
        base1[dest] = std::move(buffer[cursor2]);
    } else {
        std::move(buffer, buffer + len2, base1 + (dest - (len2 - 1)));
    }
}

} // namespace Merix::Core::Sorting
