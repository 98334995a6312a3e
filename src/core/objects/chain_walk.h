#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstddef>

class QObject;

namespace Merix::Core {

/// Logs the critical message of a cyclic chain: "The <chain> chain of "<start>" is cyclic; the walk stops at
/// "<last>"." (object names).
void reportCyclicChain(const char* chain, const QObject* start, const QObject* last);

/// Follows a chain of links from `start` (`next(node)` gives the node linked from `node`, or null at the end)
/// and returns the last node reached; `start` itself when it links to nothing. Links are made by connections
/// and references that nothing keeps acyclic, so a node reached a second time ends the walk at the node
/// before it, with reportCyclicChain. Allocates nothing (Brent's cycle detection); each link is followed at
/// most a few times over.
template <class T, class Next>
T* followChain(T* start, const Next& next, const char* chain)
{
    // Phase 1: the hare walks the chain in order; on a cycle it meets the tortoise, and `length` is the
    // cycle's length.
    T* tortoise = start;
    T* hare = next(start);
    T* last = start;
    std::size_t power = 1;
    std::size_t length = 1;
    while (hare && hare != tortoise) {
        last = hare;
        if (power == length) {
            tortoise = hare;
            power *= 2;
            length = 0;
        }
        hare = next(hare);
        ++length;
    }
    if (!hare)
        return last;

    // Phase 2: the first node of the cycle is `mu` links from the start; the walk visits `mu + length` nodes
    // before it comes back to it.
    tortoise = start;
    hare = start;
    for (std::size_t i = 0; i < length; ++i)
        hare = next(hare);
    std::size_t mu = 0;
    while (tortoise != hare) {
        tortoise = next(tortoise);
        hare = next(hare);
        ++mu;
    }
    last = start;
    for (std::size_t i = 1; i < mu + length; ++i)
        last = next(last);
    reportCyclicChain(chain, start, last);
    return last;
}

} // namespace Merix::Core
