#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QMetaType>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

// The compile-time unit template of the units library, named without including its header (which costs
// seconds per translation unit); core/units/unit_types.h brings the library and the engine's unit types.
namespace units {
template <class Conversion, class BaseUnit, class PiExponent, class Translation>
struct unit;
} // namespace units

namespace Merix::Core::Units {

class Category;

/// A ratio of two integers as the units library keeps its conversion factors and exponents.
struct Rational
{
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;

    double toDouble() const { return double(numerator) / double(denominator); }
    friend bool operator==(const Rational&, const Rational&) = default;
};

template <class U>
struct IsCompileTimeUnit : std::false_type
{ };
template <class Conversion, class BaseUnit, class PiExponent, class Translation>
struct IsCompileTimeUnit<units::unit<Conversion, BaseUnit, PiExponent, Translation>> : std::true_type
{ };

/// One of the engine's 64 physical units (Registry lists them), held as a type-erased compile-time unit of
/// the units library. Equal units hold the same compile-time unit: "J" and "N m" differ although they
/// convert alike. Copying allocates one small stateless wrapper; a Unit is never empty.
class Unit
{
public:
    /// The factor, the offset and the exponents of metre, kilogram, second, radian, ampere, kelvin, mole,
    /// candela and byte: what units are ordered by.
    using Description = std::array<Rational, 11>;

    class Wrapper
    {
    public:
        virtual ~Wrapper();
        virtual std::string name() const = 0;
        virtual std::string abbreviation() const = 0;
        virtual const Category& category() const = 0;
        virtual std::unique_ptr<const Wrapper> clone() const = 0;
        /// Into the coherent SI unit of the unit's dimension.
        virtual double toBaseUnit(double value) const = 0;
        virtual double fromBaseUnit(double value) const = 0;
        virtual Description serialize() const = 0;
    };

    /// The dimensionless unit.
    Unit();
    /// The unit of a compile-time unit type; defined in the library for the engine's 64 units only
    /// (core/units/unit_types.h names them).
    template <class U, std::enable_if_t<IsCompileTimeUnit<U>::value, int> = 0>
    Unit(const U&);
    /// Takes ownership; `wrapper` must not be null.
    explicit Unit(std::unique_ptr<const Wrapper> wrapper);
    // No move: a moved-from unit would be empty.
    Unit(const Unit& other);
    Unit& operator=(const Unit& other);
    ~Unit();

    std::string name() const;
    std::string abbreviation() const;
    const Category& category() const;
    const Wrapper& wrapper() const { return *m_wrapper; }

    /// `value`, given in this unit, expressed in `target`. Units of different categories do not convert,
    /// even at equal dimension.
    double convertTo(const Unit& target, double value) const;

    static Unit dimensionless();

private:
    std::unique_ptr<const Wrapper> m_wrapper;
};

bool operator==(const Unit::Wrapper& a, const Unit::Wrapper& b);
bool operator==(const Unit& a, const Unit& b);
bool operator!=(const Unit& a, const Unit& b);
/// By factor (without π), offset and exponents; units of equal description ("J", "N m") are equivalent.
bool operator<(const Unit& a, const Unit& b);

/// A physical category ("length"): its name is its identity. Each of the 30 categories exists once for the
/// process, so callers hold them by reference.
class Category
{
public:
    Category(std::string name, Unit baseUnit);
    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

    const std::string& name() const { return m_name; }
    const Unit& baseUnit() const { return m_baseUnit; }

private:
    const std::string m_name;
    const Unit m_baseUnit;
};

bool operator==(const Category& a, const Category& b);
bool operator!=(const Category& a, const Category& b);
bool operator<(const Category& a, const Category& b);

/// The catalogue of the engine's units by abbreviation, the abbreviation being a unit's persistent key.
/// Filled once while the library loads and only read afterwards, so lookups take no lock.
class Registry
{
public:
    static Registry& Instance();

    /// Throws std::domain_error (nothing logged) for an unknown abbreviation; the caller decides what
    /// that means.
    Unit query(const std::string& abbreviation) const;
    /// Throws std::domain_error (nothing logged) for an unknown name.
    const Category& queryCategory(const std::string& name) const;
    /// False, and the registered unit stays, when the abbreviation is taken.
    bool insert(const Unit& unit);
    /// The registered units of the unit's category, in unit order.
    std::set<Unit> compatibleUnits(const Unit& unit) const;
    std::set<const Category*> categories() const;

private:
    Registry();

    std::map<std::string, Unit> m_units;
};

} // namespace Merix::Core::Units

Q_DECLARE_METATYPE(Merix::Core::Units::Unit)
