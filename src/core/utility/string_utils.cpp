#include "core/utility/string_utils.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace Merix::Core::StringUtils {

const std::array<QString, 6> timeText { QStringLiteral("mo"), QStringLiteral("d"), QStringLiteral("h"),
    QStringLiteral("m"), QStringLiteral("s"), QStringLiteral("ms") };
const std::array<double, 5> timeDiv { 2592000.0, 86400.0, 3600.0, 60.0, 1.0 };

InvalidHumanReadableTime::~InvalidHumanReadableTime() = default;

namespace {

// Below this a remainder counts as zero, so trailing zero units are not printed: 1e-6 in single
// precision, widened.
constexpr double kRemainderEpsilon = static_cast<double>(1e-6f);

double unitSize(int unit)
{
    return timeDiv[static_cast<std::size_t>(unit - 1)];
}

[[noreturn]] void refuse(const QString& message)
{
    throw InvalidHumanReadableTime(message.toUtf8().toStdString());
}

} // namespace

void appendTimeToString(double value, int unit, QString& text, int decimals)
{
    text += decimals != 0 ? QString::number(value, 'f', decimals) : QString::number(value, 'g', 6);
    text += timeText[static_cast<std::size_t>(unit - 1)];
}

QString timeToString(double seconds, TimeUnit largestUnit, int numUnits, TimeUnit smallestUnit, int decimals)
{
    if (smallestUnit < Months || smallestUnit > Milliseconds || numUnits < 0)
        return {};
    int first = smallestUnit;
    if (largestUnit != Auto) {
        first = largestUnit;
        if (smallestUnit < first)
            return {};
    } else {
        while (first > Months && seconds >= unitSize(first - 1))
            --first;
    }
    const int last = numUnits != 0 ? first + numUnits - 1 : int(Milliseconds);

    QString text;
    double rem = seconds;
    for (int unit = first;; ++unit) {
        if (unit != first)
            text += QLatin1Char(':');
        if (unit < smallestUnit) {
            const double value = std::floor(rem / unitSize(unit));
            rem -= value * unitSize(unit);
            appendTimeToString(value, unit, text, 0);
        } else if (unit == Milliseconds) {
            appendTimeToString(rem * 1000.0, unit, text, 0);
        } else if (unit == last) {
            appendTimeToString(std::floor(rem / unitSize(unit)), unit, text, 0);
        } else if (unit == Seconds) {
            appendTimeToString(rem, unit, text, decimals);
        } else {
            appendTimeToString(std::floor(rem / unitSize(unit)), unit, text, 0);
        }
        if (unit >= smallestUnit || unit >= last || rem <= kRemainderEpsilon)
            break;
    }
    return text;
}

double stringToTime(const QString& text, bool strict, bool allowUnitless)
{
    bool isNumber = false;
    const double plain = text.toDouble(&isNumber);
    if (isNumber) {
        if (strict && !allowUnitless)
            refuse(QStringLiteral("'%1' has no unit.").arg(text));
        return plain;
    }

    QString normalised = text.simplified();
    normalised.remove(QLatin1Char(' '));
    double total = 0.0;
    std::array<bool, 6> used {};
    for (const QString& part : normalised.split(QLatin1Char(':'), Qt::KeepEmptyParts)) {
        int unitIndex = -1;
        for (int i = 0; i < int(timeText.size()); ++i) {
            if (timeText[i] == QLatin1String("s") && part.endsWith(QLatin1String("ms")))
                continue;
            if (part.endsWith(timeText[i])) {
                unitIndex = i;
                break;
            }
        }
        if (unitIndex < 0) {
            if (strict) {
                bool partIsNumber = false;
                part.toDouble(&partIsNumber);
                refuse((partIsNumber ? QStringLiteral("'%1' has no unit.") : QStringLiteral("'%1' has no valid unit."))
                           .arg(part));
            }
            continue;
        }
        const QString& unitText = timeText[unitIndex];
        if (strict && used[unitIndex])
            refuse(QStringLiteral("The '%1' unit occurs multiple times.").arg(unitText));
        const QString numberText = part.left(part.size() - unitText.size());
        bool valueIsNumber = false;
        double value = numberText.toDouble(&valueIsNumber);
        if (!valueIsNumber) {
            if (strict)
                refuse(QStringLiteral("The value '%1' for the '%2' unit is no number.").arg(numberText, unitText));
            value = 0.0;
        }
        total += unitIndex + 1 == Milliseconds ? value / 1000.0 : value * unitSize(unitIndex + 1);
        used[unitIndex] = true;
    }
    return total;
}

double stringToTimePositive(const QString& text, bool strict, bool allowUnitless)
{
    const double seconds = stringToTime(text, strict, allowUnitless);
    return seconds >= 0.0 ? seconds : 0.0;
}

QString addSpaces(const QString& text)
{
    bool isNumber = false;
    text.toDouble(&isNumber);
    if (!isNumber)
        return text;

    const int point = text.indexOf(QLatin1Char('.'));
    const QString integerPart = point < 0 ? text : text.left(point);
    const QChar separator(0x2006);
    QString result;
    int end = integerPart.size();
    for (; end >= 3; end -= 3)
        result = separator + integerPart.mid(end - 3, 3) + result;
    result = integerPart.left(end) + result;
    if (point >= 0)
        result += QLatin1Char('.') + text.mid(text.lastIndexOf(QLatin1Char('.')) + 1);
    if (result.startsWith(separator))
        result.remove(0, 1);
    return result;
}

QString memoryToString(double megabytes)
{
    if (megabytes > 1024.0)
        return QString::number(megabytes / 1024.0, 'g', 3) + QStringLiteral("GB");
    return QString::number(megabytes, 'g', 3) + QStringLiteral("MB");
}

namespace {

/// Edit distance of two names, ignoring case, spaces and underscores.
std::size_t nameDistance(const std::string& a, const std::string& b)
{
    const auto simplified = [](const std::string& text) {
        std::string result;
        for (const char c : text) {
            if (c != ' ' && c != '_')
                result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        return result;
    };
    const std::string x = simplified(a);
    const std::string y = simplified(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[y.size()];
}

/// The words of a name that count for nearness: its runs of three or more letters and digits, in lower case.
std::vector<std::string> nameWords(const std::string& name)
{
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : ' ';
        if (std::isalnum(c) != 0) {
            word.push_back(static_cast<char>(std::tolower(c)));
            continue;
        }
        if (word.size() >= 3)
            words.push_back(word);
        word.clear();
    }
    return words;
}

/// How many of `words` the name does not hold (case ignored).
std::size_t missingWords(const std::vector<std::string>& words, const std::string& name)
{
    std::string lower(name);
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return static_cast<std::size_t>(std::count_if(
        words.begin(), words.end(), [&](const std::string& word) { return lower.find(word) == std::string::npos; }));
}

} // namespace

std::string nearestNamesText(const std::string& name, std::vector<std::string> known)
{
    // A name that holds the words asked for comes first ("particle count" finds "Simulated Particles"), then the
    // edit distance decides.
    const std::vector<std::string> words = nameWords(name);
    std::stable_sort(known.begin(), known.end(), [&](const std::string& a, const std::string& b) {
        const std::size_t missingA = missingWords(words, a);
        const std::size_t missingB = missingWords(words, b);
        return missingA != missingB ? missingA < missingB : nameDistance(name, a) < nameDistance(name, b);
    });
    std::string text;
    const std::size_t shown = std::min<std::size_t>(known.size(), 3);
    for (std::size_t i = 0; i < shown; ++i)
        text += std::string(i ? ", " : "") + "\"" + known[i] + "\"";
    return text;
}

} // namespace Merix::Core::StringUtils
