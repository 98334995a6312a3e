#pragma once

// The building blocks of the upgrade tables of older scene files: version gates and class tests. Each table
// of rules is a constant array of rows in the source file of its step; a row names its gate, its class test
// and its texts, so a rule is written once.

#include "core/utility/version.h"

#include <QtCore/QObject>

#include <cstdint>

namespace Merix::Core::Legacy {

/// A fixed version of a gate: major.minor.patch and a pre-release text ("" for the release itself).
struct GateVersion
{
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    const char* preRelease = "";

    Version toVersion() const { return Version(major, minor, patch, QString::fromLatin1(preRelease)); }
};

/// When a rule applies, by the version of the file being read.
struct Gate
{
    enum class Kind : std::uint8_t {
        Always,
        Below, ///< file < version (a pre-release of the version included)
        AtMost, ///< file <= version
        Above, ///< file > version
        Between, ///< version < file < upper
        SameRelease, ///< equal major, minor and patch; the file's pre-release text is ignored
    };

    Kind kind = Kind::Always;
    GateVersion version {};
    GateVersion upper {};

    bool holds(const Version& file) const
    {
        switch (kind) {
        case Kind::Always:
            return true;
        case Kind::Below:
            return file < version.toVersion();
        case Kind::AtMost:
            return file <= version.toVersion();
        case Kind::Above:
            return file > version.toVersion();
        case Kind::Between:
            return file > version.toVersion() && file < upper.toVersion();
        case Kind::SameRelease:
            return file.major == version.major && file.minor == version.minor && file.patch == version.patch;
        }
        return false;
    }
};

constexpr Gate always()
{
    return {};
}

constexpr Gate below(GateVersion version)
{
    return { Gate::Kind::Below, version, {} };
}

constexpr Gate atMost(GateVersion version)
{
    return { Gate::Kind::AtMost, version, {} };
}

constexpr Gate between(GateVersion lower, GateVersion upper)
{
    return { Gate::Kind::Between, lower, upper };
}

constexpr Gate sameRelease(GateVersion version)
{
    return { Gate::Kind::SameRelease, version, {} };
}

/// Whether an object is of a class (derived classes pass); a null object is of none.
using ClassTest = bool (*)(const QObject*);

template <class T>
bool isA(const QObject* object)
{
    return dynamic_cast<const T*>(object) != nullptr;
}

/// A rule that tests no class: any object, also none.
constexpr ClassTest kAnyObject = nullptr;

inline bool passes(ClassTest test, const QObject* object)
{
    return !test || test(object);
}

} // namespace Merix::Core::Legacy
