#pragma once

#include "core/statistics/statistic_type.h"
#include "core/units/unit.h"

#include <QtCore/QFlags>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Merix::Core {

class DefaultUnits;

/// What a logged statistic is: its identifier (name and reduction), the unit of its stored values, the
/// unit the user wants to see and how the value is printed. Shared by the register item that logs it, the
/// snapshot values and the recorded series.
class StatisticMetaInfo
{
public:
    /// The key of a statistic: a name and a reduction rule, owned exclusively (copies clone it).
    class Identifier
    {
    public:
        /// An empty name without reduction.
        Identifier();
        Identifier(std::string name, const StatisticTypeInfoInterface& typeInfo);
        Identifier(const Identifier& other);
        Identifier& operator=(const Identifier& other);
        ~Identifier();

        /// A new type information for a reduction type read from a stream or a scene file: an average gets
        /// weight 0.0; unknown values give None.
        static std::unique_ptr<StatisticTypeInfoInterface> createSynchData(ReductionType type)
        {
            switch (type) {
            case ReductionTypeNamespace::Minimum:
                return std::make_unique<StatisticType::Minimum>();
            case ReductionTypeNamespace::Maximum:
                return std::make_unique<StatisticType::Maximum>();
            case ReductionTypeNamespace::Sum:
                return std::make_unique<StatisticType::Sum>();
            case ReductionTypeNamespace::Average:
                return std::make_unique<StatisticType::Average>(0.0);
            case ReductionTypeNamespace::Cumulative:
                return std::make_unique<StatisticType::Cumulative>();
            case ReductionTypeNamespace::None:
                break;
            }
            return std::make_unique<StatisticType::None>();
        }

        const std::string& name() const { return m_name; }
        void setName(std::string name) { m_name = std::move(name); }
        const StatisticTypeInfoInterface& typeInfo() const { return *m_typeInfo; }
        ReductionType reductionType() const { return m_typeInfo->reductionType(); }
        /// Replaces the reduction rule by a clone of `typeInfo`.
        void setTypeInfo(const StatisticTypeInfoInterface& typeInfo) { m_typeInfo = typeInfo.clone(); }
        /// Replaces the reduction rule by `typeInfo`; a null one keeps the rule.
        void setTypeInfo(std::unique_ptr<StatisticTypeInfoInterface> typeInfo)
        {
            if (typeInfo)
                m_typeInfo = std::move(typeInfo);
        }

        /// Equal names and reduction types; the weight of an average does not count.
        bool hasSameNameAndType(const Identifier& other) const;

        /// Name, reduction type and the type's payload, always in the current form.
        void writeToStream(std::ostream& stream) const;
        /// Reads the form of stream version `version` (52 to 55), then maps older names for `objectKind`.
        /// Nothing is checked between fields: the caller inspects the stream afterwards.
        void readFromStream(std::istream& stream, int version, const std::optional<std::string>& objectKind);

    private:
        std::string m_name;
        std::unique_ptr<StatisticTypeInfoInterface> m_typeInfo;
    };

    enum MsgType : std::uint32_t {
        MsgStatistic = 0x01,
        MsgTiming = 0x02,
        /// A timing shown only when granular timings are requested.
        MsgGranularTiming = 0x04,
        /// A statistic shown only when detailed statistics are requested.
        MsgGranularStatistic = 0x08,
        MsgAdvanced = 0x10,
        MsgHidden = 0x20,
    };
    Q_DECLARE_FLAGS(MsgTypes, MsgType)

    StatisticMetaInfo(Identifier identifier, MsgTypes msgTypes);

    /// The reduction's abbreviation, ". " and the name; the name alone without abbreviation.
    static std::string displayName(const Identifier& identifier);
    /// The explicit display name when one is set, otherwise displayName(m_identifier). The key of the
    /// statistic in snapshots, histories and exports.
    std::string displayName() const;

    const Identifier& identifier() const { return m_identifier; }
    void setDisplayName(const std::string& name) { m_displayName = name; }

    const Units::Unit& unit() const { return m_unit; }
    void setUnit(const Units::Unit& unit) { m_unit = unit; }
    /// The user unit when one is set, else the scene's default unit of the category of unit().
    const Units::Unit& displayUnit(const DefaultUnits& unitsManager) const;
    /// Keeps `unit` as user unit only while it differs from the scene's default; choosing the default
    /// clears the user unit.
    void setUserUnit(const Units::Unit& unit, const DefaultUnits& unitsManager);
    bool hasUserUnit() const { return m_userUnit.has_value(); }

    void setAdvanced(bool advanced);
    void setHidden(bool hidden);
    /// Swaps ordinary statistics and timings for their granular kinds and back; other flags stay.
    void setGranular(bool granular);

    /// Identifier, unit abbreviation, digits, rank, flags, a reserved word and the host values. The time-unit
    /// count, the display name and the user unit are not part of the stream.
    void writeToStream(std::ostream& stream) const;
    /// Reads the form of stream version `version` (52 to 55). An unknown or retired unit reads as
    /// dimensionless. Nothing is checked between fields: the caller inspects the stream afterwards.
    void readFromStream(std::istream& stream, int version, const std::optional<std::string>& objectKind);
    /// The fewest bytes the stream form of version `version` takes: empty texts, no type payload.
    static std::uint64_t minimalStreamBytes(int version);

    /// Digits after the point when a number is printed; negative means automatic.
    std::int32_t m_numFloatConversionDigits = -1;
    /// How many time units a time value shows; 0 means automatic.
    std::int32_t m_numOfTimeUnits = 0;
    /// Values a host stores here; carried over and streamed, never interpreted. -1 in the first one means unset.
    std::array<float, 3> m_hostValues { -1.0f, -1.0f, -1.0f };
    std::int32_t m_rank = 1000;
    MsgTypes m_msgTypes;
    Identifier m_identifier;
    /// Empty means derived from the identifier.
    std::string m_displayName;
    /// The unit of the stored values.
    Units::Unit m_unit;
    std::optional<Units::Unit> m_userUnit;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(StatisticMetaInfo::MsgTypes)

} // namespace Merix::Core
