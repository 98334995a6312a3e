// main() of the distributed tests, run under mpiexec: every rank runs every test with the Open MPI backend
// installed, and the ranks agree on the result, so that one failing rank fails the run on all of them.

#include "core/workers/mpi_world.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <mpi.h>

#include <memory>

int main(int argc, char** argv)
{
    if (!Merix::OpenMpi::OpenMpiWorld::initialize(&argc, &argv))
        return 3;
    int anyFailed = 1;
    {
        QTemporaryDir home;
        if (home.isValid()) {
            const QByteArray root = home.path().toUtf8();
            for (const char* variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
                const QByteArray path = root + "/" + QByteArray(variable).toLower();
                QDir().mkpath(QString::fromUtf8(path));
                qputenv(variable, path);
            }
        }
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        Merix::Core::MPI::World& world = *Merix::Core::MPI::World::Instance();
        world.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
        int failed = RUN_ALL_TESTS() != 0 || !home.isValid() ? 1 : 0;
        // The MPI thread stops and the communicator goes before the ranks meet on the result.
        world.setMPIImplementation(nullptr);
        MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    }
    MPI_Finalize();
    return anyFailed;
}
