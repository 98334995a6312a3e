#include "core/units/time_duration.h"

#include "core/utility/error_reporting.h"
#include "core/utility/string_utils.h"

#include <stdexcept>

namespace Merix::Core {

namespace {

QString normalisedText(double seconds)
{
    return StringUtils::timeToString(seconds, StringUtils::Auto, 0, StringUtils::Milliseconds, 4);
}

double parsedSeconds(const QString& text)
{
    return StringUtils::stringToTime(text, false, false);
}

} // namespace

TimeDuration::TimeDuration()
    : TimeDuration(QStringLiteral("0ms"))
{ }

TimeDuration::TimeDuration(const QString& text)
{
    const double seconds = parsedSeconds(text);
    if (seconds < 0.0)
        throwCritical<std::domain_error>("Time durations need to be >= 0.");
    m_text = normalisedText(seconds);
}

TimeDuration::TimeDuration(const char* text)
    : TimeDuration(QString::fromLatin1(text))
{ }

TimeDuration::TimeDuration(double seconds)
    : m_text(normalisedText(seconds))
{ }

double TimeDuration::toSeconds() const
{
    return parsedSeconds(m_text);
}

bool operator==(const TimeDuration& a, const TimeDuration& b)
{
    return a.toSeconds() == b.toSeconds();
}

bool operator!=(const TimeDuration& a, const TimeDuration& b)
{
    return !(a == b);
}

bool operator<(const TimeDuration& a, const TimeDuration& b)
{
    return a.toSeconds() < b.toSeconds();
}

bool operator>(const TimeDuration& a, const TimeDuration& b)
{
    return a.toSeconds() > b.toSeconds();
}

} // namespace Merix::Core
