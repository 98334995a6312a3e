#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core::MPI {

/// An optional second base of a backend (beside WorldInterface) for the halo exchange: both directions between
/// this worker and one other travel at once, as a host's non-blocking pair of calls gives them, instead of one
/// blocking transfer after the other. A backend without it keeps the blocking sendData / receiveData in rank
/// order. The messages are the same either way: each direction carries at most one message per call, so
/// posting both together cannot change which receive a message meets. Called on the MPI thread only.
class PairExchangeInterface
{
public:
    virtual ~PairExchangeInterface();

    /// Sends `sendBytes` bytes of `send` to the process of `rank` and receives exactly `receiveBytes` bytes from
    /// it into `receive`; returns when both are complete. A count of 0 means no message in that direction (the
    /// peer passes the matching 0). Both counts are never 0 together.
    virtual void exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
        unsigned long receiveBytes, unsigned int rank)
        = 0;
};

} // namespace Merix::Core::MPI
