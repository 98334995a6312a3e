#include "core/persistence/status_file_writer.h"

#include "core/utility/error_reporting.h"
#include "core/utility/file_replacement.h"

namespace Merix::Core {

StatusFile::StatusFile(const std::string& path)
    : m_path(path)
{
    write();
}

void StatusFile::setRange(int start, int end)
{
    m_startFrame = start;
    m_endFrame = end;
    m_rangeKnown = true;
    write();
}

void StatusFile::setProcessing(int frame)
{
    m_state = Processing;
    m_frame = frame;
    m_frameKnown = true;
    write();
}

void StatusFile::setFinished()
{
    setState(Finished);
}

void StatusFile::setCanceled()
{
    setState(Canceled);
}

void StatusFile::setError()
{
    setState(Error);
}

void StatusFile::setState(State state)
{
    m_state = state;
    write();
}

QString StatusFile::stateToString(State state)
{
    switch (state) {
    case Started:
        return QStringLiteral("started");
    case Processing:
        return QStringLiteral("processing");
    case Finished:
        return QStringLiteral("finished");
    case Canceled:
        return QStringLiteral("canceled");
    case Error:
        return QStringLiteral("error");
    }
    return {};
}

QString StatusFile::text() const
{
    QString line = QStringLiteral("{\"state\": \"") + stateToString(m_state) + QLatin1Char('"');
    if (m_frameKnown) {
        line += QStringLiteral(", \"frame\": %1").arg(m_frame);
        if (m_rangeKnown)
            line += QStringLiteral(", \"start_frame\": %1, \"end_frame\": %2").arg(m_startFrame).arg(m_endFrame);
    }
    return line + QLatin1Char('}');
}

void StatusFile::write()
{
    // A monitor may read at any moment: the line goes to a temporary file beside the old one, which is renamed
    // over it, so the file is never seen cut or empty.
    SaveFile file(QString::fromStdString(m_path));
    bool written = openReplacing(file);
    if (written) {
        const QByteArray bytes = text().toUtf8();
        written = file.write(bytes) == bytes.size() && commitWhole(file);
    }
    if (!written)
        logCritical("Could not open " + m_path + " for writing the status file.");
}

} // namespace Merix::Core
