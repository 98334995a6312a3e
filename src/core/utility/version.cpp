#include "core/utility/version.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QStringList>

#include <stdexcept>

namespace Merix::Core {

Version::Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch)
    : major(major)
    , minor(minor)
    , patch(patch)
{ }

Version::Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const QString& preRelease)
    : major(major)
    , minor(minor)
    , patch(patch)
    , preRelease(preRelease)
{ }

Version::Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const QString& preRelease,
    const QString& buildMetadata)
    : major(major)
    , minor(minor)
    , patch(patch)
    , preRelease(preRelease)
    , buildMetadata(buildMetadata)
{ }

Version::Version(const QString& text)
{
    setVersionFromString(text);
}

void Version::setVersionFromString(const QString& text)
{
    reset();
    const int dash = text.indexOf(QLatin1Char('-'));
    const int plus = text.indexOf(QLatin1Char('+'));
    if (dash >= 0)
        preRelease = plus > dash ? text.mid(dash + 1, plus - dash - 1) : text.mid(dash + 1);
    if (plus >= 0)
        buildMetadata = text.mid(plus + 1);

    const QString numbers = dash >= 0 ? text.left(dash) : plus >= 0 ? text.left(plus) : text;
    const QStringList parts = numbers.split(QLatin1Char('.'), Qt::KeepEmptyParts);

    static constexpr const char* kMessages[3] = {
        "Version::setVersionFromString: Major version not a number.",
        "Version::setVersionFromString: Minor version not a number.",
        "Version::setVersionFromString: Patch version not a number.",
    };
    std::uint32_t* const targets[3] = { &major, &minor, &patch };
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        // A missing part (a text such as "5.1") fails like an unreadable one.
        const std::uint32_t value = i < parts.size() ? parts[i].toUInt(&ok, 10) : 0u;
        if (!ok)
            throwCritical<std::invalid_argument>(kMessages[i]);
        *targets[i] = value;
    }
}

void Version::reset()
{
    *this = Version();
}

QString Version::toString() const
{
    return QString::number(major) + QLatin1Char('.') + QString::number(minor) + QLatin1Char('.')
        + QString::number(patch);
}

QString Version::toReleaseString() const
{
    return preRelease.isEmpty() ? toString() : toString() + QLatin1Char('-') + preRelease;
}

QString Version::toFullString() const
{
    return buildMetadata.isEmpty() ? toReleaseString() : toReleaseString() + QLatin1Char('+') + buildMetadata;
}

bool Version::isValid() const
{
    return Version() < *this;
}

bool Version::compareExtraStringsEqual(const QString& a, const QString& b)
{
    return a == b;
}

namespace {

// Splits at "." keeping empty parts, then cuts each part once before its first digit when that
// digit follows other characters ("beta12" gives "beta" and "12").
QStringList preReleaseIdentifiers(const QString& text)
{
    QStringList result;
    for (const QString& part : text.split(QLatin1Char('.'), Qt::KeepEmptyParts)) {
        int digit = -1;
        for (int i = 0; i < part.size(); ++i) {
            const QChar c = part[i];
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
                digit = i;
                break;
            }
        }
        if (digit > 0) {
            result.append(part.left(digit));
            result.append(part.mid(digit));
        } else {
            result.append(part);
        }
    }
    return result;
}

} // namespace

bool Version::compareExtraStringsLess(const QString& a, const QString& b)
{
    if (a == b)
        return false;
    if (a.isEmpty() != b.isEmpty())
        return b.isEmpty();

    const QStringList partsA = preReleaseIdentifiers(a);
    const QStringList partsB = preReleaseIdentifiers(b);
    const int shared = std::min(partsA.size(), partsB.size());
    for (int i = 0; i < shared; ++i) {
        const QString& partA = partsA[i];
        const QString& partB = partsB[i];
        if (partA == partB)
            continue;
        bool numberA = false;
        bool numberB = false;
        const std::uint32_t valueA = partA.toUInt(&numberA, 10);
        const std::uint32_t valueB = partB.toUInt(&numberB, 10);
        if (numberA && numberB)
            return valueA < valueB;
        if (numberA != numberB)
            return numberA;
        return QString::compare(partA, partB, Qt::CaseSensitive) < 0;
    }
    return partsA.size() < partsB.size();
}

bool operator==(const Version& a, const Version& b)
{
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch
        && Version::compareExtraStringsEqual(a.preRelease, b.preRelease);
}

bool operator!=(const Version& a, const Version& b)
{
    return !(a == b);
}

bool operator<(const Version& a, const Version& b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    if (a.patch != b.patch)
        return a.patch < b.patch;
    return Version::compareExtraStringsLess(a.preRelease, b.preRelease);
}

bool operator>(const Version& a, const Version& b)
{
    return b < a;
}

bool operator<=(const Version& a, const Version& b)
{
    return !(a > b);
}

bool operator>=(const Version& a, const Version& b)
{
    return !(a < b);
}

} // namespace Merix::Core
