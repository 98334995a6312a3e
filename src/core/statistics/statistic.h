#pragma once

#include <QtCore/QVariant>

#include <memory>
#include <string>
#include <utility>

namespace Merix::Core {

class StatisticMetaInfo;

/// One logged value of one statistic: the shared meta info that says what it is, and the value.
class Statistic
{
public:
    /// Text forms of a value (the units' textual representation): grouped digits, raw, HTML.
    enum Representation {
        PlainText = 0,
        RawText = 1,
        Html = 2,
    };

    Statistic(std::shared_ptr<StatisticMetaInfo> metaInfo, QVariant value);
    virtual ~Statistic();
    Statistic(const Statistic&) = default;
    Statistic& operator=(const Statistic&) = default;

    /// (display name, value text). A time statistic prints as a time text; any other value by
    /// formatValue. A representation other than the three throws std::domain_error
    /// "Textural representation value unknown" (nothing is logged).
    std::pair<std::string, std::string> getPrintable(int representation) const;

    /// The value without unit; digits grouped unless `representation` is RawText. UTF-8.
    static std::string formatValue(const QVariant& value, const StatisticMetaInfo& metaInfo, int representation);
    /// The value as a time text (from seconds or milliseconds, as the meta info says). UTF-8.
    std::string formatTimeValue() const;

    const StatisticMetaInfo& metaInfo() const { return *m_metaInfo; }
    const QVariant& value() const { return m_value; }

private:
    std::shared_ptr<StatisticMetaInfo> m_metaInfo;
    QVariant m_value;
};

} // namespace Merix::Core
