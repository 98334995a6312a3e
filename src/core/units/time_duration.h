#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace Merix::Core {

/// A length of time kept as its normalised text ("1m:30s", "250ms"), compared by its seconds. Texts must
/// not be negative; a negative number of seconds is kept.
class TimeDuration
{
public:
    /// "0ms".
    TimeDuration();
    /// Reads "90s", "1m:30s" or a plain number of seconds; unreadable parts count as nothing. Logs and
    /// throws std::domain_error for a negative duration.
    explicit TimeDuration(const QString& text);
    /// As the text constructor; a null pointer is the empty text.
    explicit TimeDuration(const char* text);
    explicit TimeDuration(double seconds);

    double toSeconds() const;
    QString toString() const { return m_text; }

private:
    QString m_text;
};

bool operator==(const TimeDuration& a, const TimeDuration& b);
bool operator!=(const TimeDuration& a, const TimeDuration& b);
bool operator<(const TimeDuration& a, const TimeDuration& b);
bool operator>(const TimeDuration& a, const TimeDuration& b);

} // namespace Merix::Core

Q_DECLARE_METATYPE(Merix::Core::TimeDuration)
