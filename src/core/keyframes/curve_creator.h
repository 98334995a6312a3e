#pragma once

#include "core/utility/constants.h"

#include <QtCore/QString>

#include <memory>

namespace Merix::Core {

class Curve;

/// Makes curves from their kind, long name (older scene files) or short name (keyframe XML).
class CurveCreator
{
public:
    CurveCreator() = delete;

    /// A new curve of that kind with its standard parameters; a number outside 1 to 9 gives a linear curve.
    static std::shared_ptr<Curve> createCurve(Constants::CurveType type);
    /// The kind of an exact, case-sensitive long name; any other text throws std::invalid_argument
    /// "Invalid curve type <name>!" without logging (names come from files and scripts).
    static Constants::CurveType stringToType_throw(const QString& name);
    /// As `stringToType_throw`, but an unknown name gives `Linear`.
    static Constants::CurveType stringToType(const QString& name);
    static Constants::CurveType shortStringToType_throw(const QString& shortName);
    static Constants::CurveType shortStringToType(const QString& shortName);
    /// A curve of the long name's kind; an unknown name gives a linear curve.
    static std::shared_ptr<Curve> createCurve(const QString& name);
    static std::shared_ptr<Curve> createCurve_throw(const QString& name);
};

} // namespace Merix::Core
