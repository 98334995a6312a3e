#include "core/utility/standard_paths.h"

#include "core/utility/build_info.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <cerrno>

#include <sys/stat.h>

namespace Merix::Core {

namespace {

QString firstLocation(QStandardPaths::StandardLocation kind)
{
    return QStandardPaths::standardLocations(kind).value(0);
}

} // namespace

StandardPaths* StandardPaths::Instance()
{
    static StandardPaths instance;
    return &instance;
}

StandardPaths::StandardPaths()
{
    makeConfigFolder();
    QDir(firstLocation(QStandardPaths::DocumentsLocation)).mkdir(QStringLiteral("MerixScenes"));
}

int StandardPaths::makeConfigFolder() const
{
    const QString folder = configPath();
    if (::mkdir(QFile::encodeName(folder).constData(), 0777) == 0)
        return 0;
    const int error = errno;
    return error == EEXIST && QFileInfo(folder).isDir() ? 0 : error;
}

QString StandardPaths::configPath() const
{
    return firstLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Calvento");
}

QString StandardPaths::logPath() const
{
    return isCustomLogPath() ? m_customLogDir : configPath() + QStringLiteral("/Logs");
}

QString StandardPaths::pluginPath() const
{
    return configPath() + QStringLiteral("/plugins/") + BuildInfo::buildVersion().toString();
}

QString StandardPaths::scenePath() const
{
    return firstLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/MerixScenes");
}

} // namespace Merix::Core
