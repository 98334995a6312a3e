#pragma once

// What the calling thread logs while a binding waits for one core call: a setter's refusal, the reason a scene
// file could not be opened. The core reports such outcomes in the log only; the binding turns them into a False or
// an exception that carries the text.

#include "core/utility/log.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

namespace Merix::merixpy {

/// Collects the warnings, errors and fatal messages that the constructing thread logs while it lives.
class LogCapture
{
public:
    LogCapture()
        : m_thread(QThread::currentThread())
    {
        Core::Log* log = Core::Log::Instance();
        m_connection = QObject::connect(
            log, &Core::Log::messageLogged, log,
            [this](QtMsgType type, const QString& text, const QDateTime&) {
                if (QThread::currentThread() != m_thread || type == QtDebugMsg || type == QtInfoMsg)
                    return;
                m_texts.append(text);
                if (type == QtCriticalMsg || type == QtFatalMsg)
                    m_errors.append(text);
            },
            Qt::DirectConnection);
    }
    ~LogCapture() { QObject::disconnect(m_connection); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Whether a warning or an error was logged.
    bool any() const { return !m_texts.isEmpty(); }
    /// The errors (critical and fatal messages) in the order logged.
    const QStringList& errors() const { return m_errors; }

private:
    QThread* m_thread;
    QMetaObject::Connection m_connection;
    QStringList m_texts;
    QStringList m_errors;
};

} // namespace Merix::merixpy
