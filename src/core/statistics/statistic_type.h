#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QObject>

#include <iosfwd>
#include <memory>
#include <string>

namespace Merix::Core {

namespace ReductionTypeNamespace {
Q_NAMESPACE

/// How values of one statistic combine; the key names are stored in scene files.
enum ReductionType {
    None = 0,
    Minimum = 1,
    Maximum = 2,
    Sum = 3,
    Average = 4,
    Cumulative = 5,
};
Q_ENUM_NS(ReductionType)
} // namespace ReductionTypeNamespace

using ReductionType = ReductionTypeNamespace::ReductionType;

class StatisticReducerInterface;

/// The reduction rule of a statistic: neutral value, combination of two values, the display-name prefix
/// and the payload that travels with the identifier in streams.
class StatisticTypeInfoInterface
{
public:
    virtual ~StatisticTypeInfoInterface();
    virtual ReductionType reductionType() const = 0;
    /// Prefix of the display name; empty means no prefix.
    virtual std::string abbreviation() const = 0;
    virtual bool isReducible() const;
    virtual double identity() const = 0;
    virtual double reduce(double accumulated, double value) const = 0;
    virtual void writeToStream(std::ostream& stream) const;
    virtual void readFromStream(std::istream& stream, int version);
    virtual std::unique_ptr<StatisticTypeInfoInterface> clone() const = 0;
    /// The reducer refers to this type information and must not outlive it.
    virtual std::unique_ptr<StatisticReducerInterface> createReducer() const;
};

namespace StatisticType {

class None : public StatisticTypeInfoInterface
{
public:
    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    bool isReducible() const override;
    double identity() const override;
    double reduce(double accumulated, double value) const override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
};

class Minimum : public StatisticTypeInfoInterface
{
public:
    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    double identity() const override;
    /// Keeps `accumulated` when either operand is NaN.
    double reduce(double accumulated, double value) const override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
};

class Maximum : public StatisticTypeInfoInterface
{
public:
    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    double identity() const override;
    /// Keeps `accumulated` when either operand is NaN.
    double reduce(double accumulated, double value) const override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
};

/// Totals over the parts of one step.
class Sum : public StatisticTypeInfoInterface
{
public:
    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    double identity() const override;
    double reduce(double accumulated, double value) const override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
};

/// A weighted average; the weight says how much the value carrying this type counts.
class Average : public StatisticTypeInfoInterface
{
public:
    /// No weight known (negative infinity): not reducible.
    Average();
    explicit Average(double weight);

    double weight() const { return m_weight; }

    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    /// Only with a non-negative weight.
    bool isReducible() const override;
    double identity() const override;
    /// accumulated + value · weight.
    double reduce(double accumulated, double value) const override;
    /// The weight as eight bytes.
    void writeToStream(std::ostream& stream) const override;
    void readFromStream(std::istream& stream, int version) override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
    std::unique_ptr<StatisticReducerInterface> createReducer() const override;

private:
    double m_weight;
};

/// Quantities accumulated over time.
class Cumulative : public StatisticTypeInfoInterface
{
public:
    ReductionType reductionType() const override;
    std::string abbreviation() const override;
    double identity() const override;
    double reduce(double accumulated, double value) const override;
    std::unique_ptr<StatisticTypeInfoInterface> clone() const override;
};

} // namespace StatisticType

/// Folds the values of one statistic from several contributions (the MPI workers of one step).
class StatisticReducerInterface
{
public:
    virtual ~StatisticReducerInterface();
    /// `typeInfo` is the type information that travelled with the value.
    virtual void reduce(double value, const StatisticTypeInfoInterface* typeInfo) = 0;
    virtual double reducedValue() const = 0;
};

namespace StatisticReducer {

/// Folds every value with its creator's rule, starting from the creator's identity.
class Default : public StatisticReducerInterface
{
public:
    explicit Default(const StatisticTypeInfoInterface& creator);

    /// `typeInfo` is not used.
    void reduce(double value, const StatisticTypeInfoInterface* typeInfo) override;
    double reducedValue() const override;

protected:
    const StatisticTypeInfoInterface& m_typeInfo;
    double m_reducedValue;
};

/// Σ value · weight / Σ weight, with each contribution's own weight.
class Average : public Default
{
public:
    explicit Average(const StatisticTypeInfoInterface& creator);

    /// Logs and throws std::invalid_argument unless `typeInfo` is an average; the reducer is then unchanged.
    void reduce(double value, const StatisticTypeInfoInterface* typeInfo) override;
    /// The creator's identity while the weights sum to zero or less.
    double reducedValue() const override;

private:
    double m_totalWeight = 0.0;
};

} // namespace StatisticReducer

} // namespace Merix::Core
