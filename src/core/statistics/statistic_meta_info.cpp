#include "core/statistics/statistic_meta_info.h"

#include "core/statistics/legacy_statistic_name_mapper.h"
#include "core/statistics/statistics_stream.h"
#include "core/units/default_units.h"
#include "core/units/legacy_units.h"

#include <istream>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

StatisticMetaInfo::Identifier::Identifier()
    : m_typeInfo(std::make_unique<StatisticType::None>())
{ }

StatisticMetaInfo::Identifier::Identifier(std::string name, const StatisticTypeInfoInterface& typeInfo)
    : m_name(std::move(name))
    , m_typeInfo(typeInfo.clone())
{ }

StatisticMetaInfo::Identifier::Identifier(const Identifier& other)
    : m_name(other.m_name)
    , m_typeInfo(other.m_typeInfo->clone())
{ }

StatisticMetaInfo::Identifier& StatisticMetaInfo::Identifier::operator=(const Identifier& other)
{
    if (this != &other) {
        m_typeInfo = other.m_typeInfo->clone();
        m_name = other.m_name;
    }
    return *this;
}

StatisticMetaInfo::Identifier::~Identifier() = default;

bool StatisticMetaInfo::Identifier::hasSameNameAndType(const Identifier& other) const
{
    return m_name == other.m_name && reductionType() == other.reductionType();
}

void StatisticMetaInfo::Identifier::writeToStream(std::ostream& stream) const
{
    StatisticsStream::writeString(stream, m_name);
    StatisticsStream::writeInt32(stream, static_cast<std::int32_t>(reductionType()));
    m_typeInfo->writeToStream(stream);
}

void StatisticMetaInfo::Identifier::readFromStream(
    std::istream& stream, int version, const std::optional<std::string>& objectKind)
{
    m_name = StatisticsStream::readString(stream);
    if (version <= 53) {
        m_typeInfo = std::make_unique<StatisticType::None>();
    } else {
        // Numbers outside the enumeration give None; they are never cast to it.
        const std::int32_t type = StatisticsStream::readInt32(stream);
        const bool known = type >= ReductionTypeNamespace::None && type <= ReductionTypeNamespace::Cumulative;
        m_typeInfo = createSynchData(known ? static_cast<ReductionType>(type) : ReductionTypeNamespace::None);
        if (version != 54)
            m_typeInfo->readFromStream(stream, version);
    }
    LegacyStatisticNameMapper::apply(this, version, objectKind);
}

StatisticMetaInfo::StatisticMetaInfo(Identifier identifier, MsgTypes msgTypes)
    : m_msgTypes(msgTypes)
    , m_identifier(std::move(identifier))
{ }

std::string StatisticMetaInfo::displayName(const Identifier& identifier)
{
    const std::string abbreviation = identifier.typeInfo().abbreviation();
    return abbreviation.empty() ? identifier.name() : abbreviation + ". " + identifier.name();
}

std::string StatisticMetaInfo::displayName() const
{
    return m_displayName.empty() ? displayName(m_identifier) : m_displayName;
}

const Units::Unit& StatisticMetaInfo::displayUnit(const DefaultUnits& unitsManager) const
{
    return m_userUnit ? *m_userUnit : unitsManager.defaultUnit(m_unit);
}

void StatisticMetaInfo::setUserUnit(const Units::Unit& unit, const DefaultUnits& unitsManager)
{
    if (unit != unitsManager.defaultUnit(m_unit))
        m_userUnit = unit;
    else
        m_userUnit.reset();
}

void StatisticMetaInfo::setAdvanced(bool advanced)
{
    m_msgTypes.setFlag(MsgAdvanced, advanced);
}

void StatisticMetaInfo::setHidden(bool hidden)
{
    m_msgTypes.setFlag(MsgHidden, hidden);
}

void StatisticMetaInfo::setGranular(bool granular)
{
    const auto swap = [this](MsgType from, MsgType to) {
        if (m_msgTypes.testFlag(from)) {
            m_msgTypes.setFlag(from, false);
            m_msgTypes.setFlag(to, true);
        }
    };
    if (granular) {
        swap(MsgStatistic, MsgGranularStatistic);
        swap(MsgTiming, MsgGranularTiming);
    } else {
        swap(MsgGranularStatistic, MsgStatistic);
        swap(MsgGranularTiming, MsgTiming);
    }
}

void StatisticMetaInfo::writeToStream(std::ostream& stream) const
{
    m_identifier.writeToStream(stream);
    StatisticsStream::writeString(stream, m_unit.abbreviation());
    StatisticsStream::writeInt32(stream, m_numFloatConversionDigits);
    StatisticsStream::writeInt32(stream, m_rank);
    StatisticsStream::writeUInt32(stream, static_cast<std::uint32_t>(m_msgTypes));
    StatisticsStream::writeUInt32(stream, 0);
    for (float value : m_hostValues)
        StatisticsStream::writeFloat(stream, value);
}

std::uint64_t StatisticMetaInfo::minimalStreamBytes(int version)
{
    // Name length, unit length, digits, rank, message types and the reserved word.
    std::uint64_t bytes = 4 + 4 + 16;
    if (version >= 53)
        bytes += 12;
    if (version >= 54)
        bytes += 4;
    return bytes;
}

void StatisticMetaInfo::readFromStream(std::istream& stream, int version, const std::optional<std::string>& objectKind)
{
    m_identifier.readFromStream(stream, version, objectKind);
    const std::string abbreviation = StatisticsStream::readString(stream);
    try {
        m_unit = Units::Registry::Instance().query(Units::migrateLegacyUnitAbbreviation(abbreviation));
    } catch (const std::domain_error&) {
        m_unit = Units::Unit::dimensionless();
    } catch (const std::runtime_error&) {
        // A unit that no longer exists; the migration has reported it already.
        m_unit = Units::Unit::dimensionless();
    }
    m_numFloatConversionDigits = StatisticsStream::readInt32(stream);
    m_rank = StatisticsStream::readInt32(stream);
    m_msgTypes = MsgTypes(QFlag(StatisticsStream::readUInt32(stream)));
    StatisticsStream::readUInt32(stream);
    if (version >= 53) {
        for (float& value : m_hostValues)
            value = StatisticsStream::readFloat(stream);
    } else {
        m_hostValues = { -1.0f, -1.0f, -1.0f };
    }
}

} // namespace Merix::Core
