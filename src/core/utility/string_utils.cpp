#include "core/utility/string_utils.h"

#include <QtCore/QStringList>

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

} // namespace Merix::Core::StringUtils
