#include "core/utility/standard_paths.h"

#include "core/utility/build_info.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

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
    QDir(firstLocation(QStandardPaths::GenericConfigLocation)).mkdir(QStringLiteral("Calvento"));
    QDir(firstLocation(QStandardPaths::DocumentsLocation)).mkdir(QStringLiteral("MerixScenes"));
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
