// A program whose folder has no "lib_alt" (as a Python interpreter or an installed program): start-up
// must find the system's hwloc, or without it ("missing-system-library") warn once and run unbound, and
// an operation list must compute. Exit code 0 on success.

#include "core/parallel/cpu_topology.h"
#include "core/parallel/executable_settings.h"
#include "parallel/list_probe.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <cstring>
#include <exception>
#include <iostream>

namespace {

int g_Warnings = 0;

void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        ++g_Warnings;
    std::cerr << text.toStdString() << std::endl;
}

int fail(const char* what)
{
    std::cerr << "FAILED: " << what << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(countWarnings);
    const bool withoutSystemLibrary = argc > 1 && std::strcmp(argv[1], "missing-system-library") == 0;
    if (QDir(QCoreApplication::applicationDirPath()).exists("lib_alt"))
        return fail("the program's folder must not have a lib_alt folder");

    try {
        Merix::Core::ExecutableSettings* settings = Merix::Core::ExecutableSettings::Instance();
        ParallelUtils::CpuTopology* topology = ParallelUtils::CpuTopology::Instance();
        if (withoutSystemLibrary) {
            // What init does, with a system library name that no host has.
            settings->resourcePath = QCoreApplication::applicationDirPath();
            topology->initHwloc(QDir(settings->resourcePath).absoluteFilePath("lib_alt").toStdString(), true,
                "libhwloc-not-installed.so.15");
            if (g_Warnings != 1 || topology->isBindingEnabled())
                return fail("without any hwloc: one warning and no binding");
        } else {
            settings->init(true);
            if (topology->hwlocLibrary() != "libhwloc.so.15" || g_Warnings != 0)
                return fail("the system's hwloc was not used");
        }

        if (!Merix::Test::listCoversEveryItemOnce(100000))
            return fail("the operation list did not cover every item once");
    } catch (const std::exception& error) {
        std::cerr << "FAILED with an exception: " << error.what() << std::endl;
        return 1;
    }
    std::cout << "started without lib_alt and ran an operation list" << std::endl;
    return 0;
}
