#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core::StringUtils {

/// Units of the time text; a larger value is a smaller unit.
enum TimeUnit {
    Auto = 0,
    Months = 1,
    Days = 2,
    Hours = 3,
    Minutes = 4,
    Seconds = 5,
    Milliseconds = 6,
};

/// Unit texts of Months to Milliseconds: "mo", "d", "h", "m", "s", "ms".
extern const std::array<QString, 6> timeText;
/// Sizes in seconds of Months to Seconds (a month is 30 days); milliseconds are scaled by 1000 instead.
extern const std::array<double, 5> timeDiv;

/// The longest time, in seconds, that a time text shows exactly: 999999 months (about 82,000 years). Beyond
/// it the months would print in exponent form and lose their days; callers that take times from users refuse
/// longer ones.
constexpr double kLargestTimeText = 999999.0 * 2592000.0;

/// A time text that stringToTime cannot read in strict mode.
class InvalidHumanReadableTime : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
    ~InvalidHumanReadableTime() override;
};

/// Appends `value` and the text of `unit` (1 to 6): fixed with `decimals` digits, or six significant
/// digits when `decimals` is 0.
void appendTimeToString(double value, int unit, QString& text, int decimals);

/// Short time text such as "1h:2m:5.2500s". `largestUnit` Auto starts at the largest unit the time
/// reaches; `numUnits` 0 prints every unit down to `smallestUnit`. Only the seconds of a smallest unit
/// Seconds get `decimals`. Gives the empty text for a smallest unit larger than the largest one, for a
/// negative unit count and for a smallest unit Auto.
QString timeToString(double seconds, TimeUnit largestUnit, int numUnits, TimeUnit smallestUnit, int decimals);

/// Reads "1m:3s:500ms" (parts in any order, blanks ignored) or a plain number of seconds. Strict mode
/// throws InvalidHumanReadableTime for every malformed part; otherwise such parts are skipped and
/// unreadable numbers count as 0.
double stringToTime(const QString& text, bool strict, bool allowUnitless);
/// stringToTime, raised to 0 when negative or not a number.
double stringToTimePositive(const QString& text, bool strict, bool allowUnitless);

/// Groups the integer digits of a number text in threes, separated by U+2006 (six-per-em space); other
/// texts are returned unchanged.
QString addSpaces(const QString& text);

/// Three significant digits and "MB", or "GB" above 1024 megabytes.
QString memoryToString(double megabytes);

/// Up to three of `known`, nearest to `name` first, each in double quotes and separated by ", ": what a message
/// offers for a misspelt name. Nearest are the names that hold more of the words of `name` (its runs of three or more
/// letters and digits, case ignored: "particle count" is near "Simulated Particles"), among those the ones of the
/// least edit distance ignoring case, blanks and underscores ("MerixSolver" is near "Merix Solver"), equally near ones
/// in the order given. Empty for no known names.
std::string nearestNamesText(const std::string& name, std::vector<std::string> known);

} // namespace Merix::Core::StringUtils
