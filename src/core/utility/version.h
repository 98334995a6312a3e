#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

/// Version of the library and of the files it writes: major.minor.patch, an optional pre-release
/// text after "-" and optional build metadata after "+". A pre-release sorts below its release;
/// the build metadata never takes part in comparisons.
class Version
{
public:
    Version() = default;
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const QString& preRelease);
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, const QString& preRelease,
        const QString& buildMetadata);
    /// Parses `text`; throws std::invalid_argument as setVersionFromString does.
    explicit Version(const QString& text);

    /// Replaces the whole value by the version `text` denotes. A number part that does not read
    /// as an unsigned 32-bit decimal integer (or is missing) is logged as a critical message and
    /// thrown as std::invalid_argument; the value then keeps what was read before the failure.
    void setVersionFromString(const QString& text);
    void reset();

    /// "major.minor.patch".
    QString toString() const;
    /// toString(), then "-" and the pre-release text when there is one.
    QString toReleaseString() const;
    /// toReleaseString(), then "+" and the build metadata when there is any.
    QString toFullString() const;

    /// True when the version sorts above 0.0.0.
    bool isValid() const;

    static bool compareExtraStringsEqual(const QString& a, const QString& b);
    /// Pre-release order: dot-separated identifiers compared in turn, numbers numerically and below
    /// texts, texts by UTF-16 code units; the release (empty text) sorts above every pre-release.
    static bool compareExtraStringsLess(const QString& a, const QString& b);

    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    QString preRelease;
    QString buildMetadata;
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);

} // namespace Merix::Core
