#include "mpi/open_mpi_world.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>

namespace Merix::OpenMpi {

namespace {

int messageSize(unsigned long bytes)
{
    if (bytes > static_cast<unsigned long>(INT_MAX))
        throw std::length_error("A message of " + std::to_string(bytes) + " bytes exceeds one MPI transfer.");
    return static_cast<int>(bytes);
}

// How a wait for a peer passes its time: tight tests, then tests between yields, then tests between sleeps that
// double up to the longest. A peer that answers within the tight spell costs no system call; one that answers
// during a sleep is seen when the thread wakes, which on a loaded machine can take far longer than the sleep, so
// the yields last as long as the waiters' own look-out (1 ms): with 100 µs, back-to-back exchanges of the halo
// benchmark fell into sleeping on every protocol step and took four times as long.
constexpr auto kSpin = std::chrono::microseconds(20);
constexpr auto kYield = std::chrono::microseconds(1000);
constexpr auto kLongestSleep = std::chrono::microseconds(50);

[[noreturn]] void throwTransferError(
    const char* verb, const char* preposition, unsigned long bytes, unsigned int rank, int error)
{
    throw std::runtime_error(std::string(verb) + " " + std::to_string(bytes) + " bytes " + preposition + " rank "
        + std::to_string(rank) + " failed with MPI error " + std::to_string(error) + ".");
}

/// Completes the requests without holding a core for the whole wait. The halo exchanges are queued before the
/// computation that overlaps them, so the MPI thread usually waits for a peer that is still computing; Open MPI's
/// own blocking calls poll its shared-memory queues without pause meanwhile, and that thread took a core from the
/// workers' compute threads where all of them share the machine's cores. Tests in a tight loop first (a peer about
/// to answer costs no wake-up), then with yields, then with sleeps that grow to a bound.
int completeAll(int count, MPI_Request* requests, MPI_Status* statuses)
{
    thread_local const bool slackSet = [] {
        // The default timer slack of 50 µs would stretch every short sleep by that much.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        return true;
    }();
    (void)slackSet;
    const auto start = std::chrono::steady_clock::now();
    auto sleep = std::chrono::microseconds(2);
    while (true) {
        int done = 0;
        const int result = MPI_Testall(count, requests, &done, statuses);
        if (result != MPI_SUCCESS || done)
            return result;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited < kSpin)
            continue;
        if (waited < kYield) {
            std::this_thread::yield();
            continue;
        }
        std::this_thread::sleep_for(sleep);
        sleep = std::min(2 * sleep, kLongestSleep);
    }
}

} // namespace

bool OpenMpiWorld::initialize(int* argc, char*** argv)
{
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
        return false;
    return provided >= MPI_THREAD_SERIALIZED;
}

OpenMpiWorld::OpenMpiWorld()
    : OpenMpiWorld(Options {})
{ }

OpenMpiWorld::OpenMpiWorld(const Options& options)
    : m_options(options)
{
    // A message longer than its receive buffer is reported to the receiver instead of ending every rank.
    MPI_Comm_set_errhandler(m_communicator, MPI_ERRORS_RETURN);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(m_communicator, &rank);
    MPI_Comm_size(m_communicator, &size);
    m_rank = static_cast<std::uint32_t>(rank);
    m_size = static_cast<std::uint32_t>(size);
}

// Nothing to release: the world may delete the backend after MPI_Finalize.
OpenMpiWorld::~OpenMpiWorld() = default;

void OpenMpiWorld::globalBarrier()
{
    MPI_Barrier(m_communicator);
}

void OpenMpiWorld::sendData(unsigned char* data, unsigned long bytes, unsigned int rank)
{
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_Isend(data, messageSize(bytes), MPI_BYTE, static_cast<int>(rank), 0, m_communicator, &request);
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE);
    if (result != MPI_SUCCESS)
        throwTransferError("Sending", "to", bytes, rank, result);
}

void OpenMpiWorld::receiveData(unsigned char* data, unsigned long bytes, unsigned int rank)
{
    MPI_Status status;
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_Irecv(data, messageSize(bytes), MPI_BYTE, static_cast<int>(rank), 0, m_communicator, &request);
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, &status);
    if (result != MPI_SUCCESS)
        throwTransferError("Receiving", "from", bytes, rank, result);
    int received = 0;
    MPI_Get_count(&status, MPI_BYTE, &received);
    if (received < 0 || static_cast<unsigned long>(received) != bytes)
        throw std::runtime_error("Received " + std::to_string(received) + " bytes from rank " + std::to_string(rank)
            + " where " + std::to_string(bytes) + " were expected.");
}

void OpenMpiPairWorld::exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
    unsigned long receiveBytes, unsigned int rank)
{
    MPI_Request requests[2] = { MPI_REQUEST_NULL, MPI_REQUEST_NULL };
    MPI_Status statuses[2];
    const int peer = static_cast<int>(rank);
    int result = MPI_SUCCESS;
    if (receiveBytes != 0)
        result = MPI_Irecv(receive, messageSize(receiveBytes), MPI_BYTE, peer, 0, communicator(), &requests[0]);
    if (result == MPI_SUCCESS && sendBytes != 0)
        result = MPI_Isend(send, messageSize(sendBytes), MPI_BYTE, peer, 0, communicator(), &requests[1]);
    const int waited = completeAll(2, requests, statuses);
    if (result == MPI_SUCCESS)
        result = waited;
    if (result != MPI_SUCCESS)
        throw std::runtime_error("Exchanging " + std::to_string(sendBytes) + " and " + std::to_string(receiveBytes)
            + " bytes with rank " + std::to_string(rank) + " failed with MPI error " + std::to_string(result) + ".");
    if (receiveBytes != 0) {
        int received = 0;
        MPI_Get_count(&statuses[0], MPI_BYTE, &received);
        if (received < 0 || static_cast<unsigned long>(received) != receiveBytes)
            throw std::runtime_error("Received " + std::to_string(received) + " bytes from rank " + std::to_string(rank)
                + " where " + std::to_string(receiveBytes) + " were expected.");
    }
}

void OpenMpiWorld::gatherData(
    const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root)
{
    const int size = messageSize(bytes);
    MPI_Request request = MPI_REQUEST_NULL;
    int result
        = MPI_Igather(data, size, MPI_BYTE, received, size, MPI_BYTE, static_cast<int>(root), m_communicator, &request);
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE);
    if (result != MPI_SUCCESS)
        throwTransferError("Gathering", "at", bytes, root, result);
}

void OpenMpiWorld::broadcastData(unsigned char* data, unsigned long bytes, unsigned int root)
{
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_Ibcast(data, messageSize(bytes), MPI_BYTE, static_cast<int>(root), m_communicator, &request);
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE);
    if (result != MPI_SUCCESS)
        throwTransferError("Broadcasting", "from", bytes, root, result);
}

} // namespace Merix::OpenMpi
