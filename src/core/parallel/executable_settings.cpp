#include "core/parallel/executable_settings.h"

#include "core/parallel/cpu_topology.h"
#include "core/parallel/omp_wrappers.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <cstdlib>
#include <filesystem>

namespace Merix::Core {

bool isEnvironmentVarSet(const char* name)
{
    return std::getenv(name) != nullptr;
}

ExecutableSettings* ExecutableSettings::Instance()
{
    static ExecutableSettings instance;
    return &instance;
}

void ExecutableSettings::init(bool bindThreads)
{
    // Before the application exists (the Python module starts it afterwards) there is no application folder:
    // the library folder is then looked for in the working directory, quietly.
    if (resourcePath.isEmpty() && QCoreApplication::instance())
        resourcePath = QCoreApplication::applicationDirPath();
    const QByteArray libraryFolder = QDir(resourcePath).absoluteFilePath("lib_alt").toUtf8();
    ParallelUtils::CpuTopology* topology = ParallelUtils::CpuTopology::Instance();
    topology->initHwloc(std::filesystem::path(libraryFolder.toStdString()), bindThreads);

    defaultNumberOfThreads = topology->processorCount();
    // OpenMP's maximum already follows the variable; its value is never parsed here.
    if (isEnvironmentVarSet("OMP_NUM_THREADS"))
        defaultNumberOfThreads = OMP::get_max_threads();
    m_initialized = true;
}

void ExecutableSettings::initUnlessDone(bool bindThreads)
{
    if (m_initialized)
        return;
    const int hostCount = defaultNumberOfThreads;
    init(bindThreads);
    if (m_defaultSetByHost)
        defaultNumberOfThreads = hostCount;
}

void ExecutableSettings::setDefaultNumberOfThreads(int numThreads)
{
    defaultNumberOfThreads = numThreads;
    m_defaultSetByHost = true;
    Q_EMIT threadsChanged();
}

} // namespace Merix::Core
