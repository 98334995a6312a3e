#include "mpi/open_mpi_world.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace Merix::OpenMpi {

namespace {

int messageSize(unsigned long bytes)
{
    if (bytes > static_cast<unsigned long>(INT_MAX))
        throw std::length_error("A message of " + std::to_string(bytes) + " bytes exceeds one MPI transfer.");
    return static_cast<int>(bytes);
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
    MPI_Send(data, messageSize(bytes), MPI_BYTE, static_cast<int>(rank), 0, m_communicator);
}

void OpenMpiWorld::receiveData(unsigned char* data, unsigned long bytes, unsigned int rank)
{
    MPI_Status status;
    const int result = MPI_Recv(data, messageSize(bytes), MPI_BYTE, static_cast<int>(rank), 0, m_communicator, &status);
    if (result != MPI_SUCCESS)
        throw std::runtime_error("Receiving " + std::to_string(bytes) + " bytes from rank " + std::to_string(rank)
            + " failed with MPI error " + std::to_string(result) + ".");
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
    const int waited = MPI_Waitall(2, requests, statuses);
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
    MPI_Gather(data, size, MPI_BYTE, received, size, MPI_BYTE, static_cast<int>(root), m_communicator);
}

void OpenMpiWorld::broadcastData(unsigned char* data, unsigned long bytes, unsigned int root)
{
    MPI_Bcast(data, messageSize(bytes), MPI_BYTE, static_cast<int>(root), m_communicator);
}

} // namespace Merix::OpenMpi
