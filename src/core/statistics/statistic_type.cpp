#include "core/statistics/statistic_type.h"

#include "core/statistics/statistics_stream.h"
#include "core/utility/error_reporting.h"

#include <limits>
#include <stdexcept>

namespace Merix::Core {

StatisticTypeInfoInterface::~StatisticTypeInfoInterface() = default;

bool StatisticTypeInfoInterface::isReducible() const
{
    return true;
}

void StatisticTypeInfoInterface::writeToStream(std::ostream&) const { }

void StatisticTypeInfoInterface::readFromStream(std::istream&, int) { }

std::unique_ptr<StatisticReducerInterface> StatisticTypeInfoInterface::createReducer() const
{
    return std::make_unique<StatisticReducer::Default>(*this);
}

namespace StatisticType {

ReductionType None::reductionType() const
{
    return ReductionTypeNamespace::None;
}

std::string None::abbreviation() const
{
    return {};
}

bool None::isReducible() const
{
    return false;
}

double None::identity() const
{
    return 0.0;
}

double None::reduce(double accumulated, double) const
{
    return accumulated;
}

std::unique_ptr<StatisticTypeInfoInterface> None::clone() const
{
    return std::make_unique<None>(*this);
}

ReductionType Minimum::reductionType() const
{
    return ReductionTypeNamespace::Minimum;
}

std::string Minimum::abbreviation() const
{
    return "Min";
}

double Minimum::identity() const
{
    return std::numeric_limits<double>::infinity();
}

double Minimum::reduce(double accumulated, double value) const
{
    return value < accumulated ? value : accumulated;
}

std::unique_ptr<StatisticTypeInfoInterface> Minimum::clone() const
{
    return std::make_unique<Minimum>(*this);
}

ReductionType Maximum::reductionType() const
{
    return ReductionTypeNamespace::Maximum;
}

std::string Maximum::abbreviation() const
{
    return "Max";
}

double Maximum::identity() const
{
    return -std::numeric_limits<double>::infinity();
}

double Maximum::reduce(double accumulated, double value) const
{
    return value > accumulated ? value : accumulated;
}

std::unique_ptr<StatisticTypeInfoInterface> Maximum::clone() const
{
    return std::make_unique<Maximum>(*this);
}

ReductionType Sum::reductionType() const
{
    return ReductionTypeNamespace::Sum;
}

std::string Sum::abbreviation() const
{
    return "Tot";
}

double Sum::identity() const
{
    return 0.0;
}

double Sum::reduce(double accumulated, double value) const
{
    return accumulated + value;
}

std::unique_ptr<StatisticTypeInfoInterface> Sum::clone() const
{
    return std::make_unique<Sum>(*this);
}

Average::Average()
    : m_weight(-std::numeric_limits<double>::infinity())
{ }

Average::Average(double weight)
    : m_weight(weight)
{ }

ReductionType Average::reductionType() const
{
    return ReductionTypeNamespace::Average;
}

std::string Average::abbreviation() const
{
    return "Avg";
}

bool Average::isReducible() const
{
    return m_weight >= 0.0;
}

double Average::identity() const
{
    return 0.0;
}

double Average::reduce(double accumulated, double value) const
{
    return accumulated + value * m_weight;
}

void Average::writeToStream(std::ostream& stream) const
{
    StatisticsStream::writeDouble(stream, m_weight);
}

void Average::readFromStream(std::istream& stream, int)
{
    const double weight = StatisticsStream::readDouble(stream);
    if (stream)
        m_weight = weight;
}

std::unique_ptr<StatisticTypeInfoInterface> Average::clone() const
{
    return std::make_unique<Average>(*this);
}

std::unique_ptr<StatisticReducerInterface> Average::createReducer() const
{
    return std::make_unique<StatisticReducer::Average>(*this);
}

ReductionType Cumulative::reductionType() const
{
    return ReductionTypeNamespace::Cumulative;
}

std::string Cumulative::abbreviation() const
{
    return "Cum";
}

double Cumulative::identity() const
{
    return 0.0;
}

double Cumulative::reduce(double accumulated, double value) const
{
    return accumulated + value;
}

std::unique_ptr<StatisticTypeInfoInterface> Cumulative::clone() const
{
    return std::make_unique<Cumulative>(*this);
}

} // namespace StatisticType

StatisticReducerInterface::~StatisticReducerInterface() = default;

namespace StatisticReducer {

Default::Default(const StatisticTypeInfoInterface& creator)
    : m_typeInfo(creator)
    , m_reducedValue(creator.identity())
{ }

void Default::reduce(double value, const StatisticTypeInfoInterface*)
{
    m_reducedValue = m_typeInfo.reduce(m_reducedValue, value);
}

double Default::reducedValue() const
{
    return m_reducedValue;
}

Average::Average(const StatisticTypeInfoInterface& creator)
    : Default(creator)
{ }

void Average::reduce(double value, const StatisticTypeInfoInterface* typeInfo)
{
    const auto* average = dynamic_cast<const StatisticType::Average*>(typeInfo);
    if (!average)
        throwCritical<std::invalid_argument>("Statistic type missmatch: expected an average statistic.");
    m_reducedValue = average->reduce(m_reducedValue, value);
    m_totalWeight += average->weight();
}

double Average::reducedValue() const
{
    return m_totalWeight > 0.0 ? m_reducedValue / m_totalWeight : m_typeInfo.identity();
}

} // namespace StatisticReducer

} // namespace Merix::Core
