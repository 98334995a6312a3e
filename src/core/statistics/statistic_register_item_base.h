#pragma once

#include <string>

namespace Merix::Core {

/// A statistic that an object registers: one reported quantity, logged each step.
class StatisticRegisterItemBase
{
public:
    explicit StatisticRegisterItemBase(std::string quantityName);
    virtual ~StatisticRegisterItemBase();

    const std::string& quantityName() const { return m_quantityName; }

private:
    std::string m_quantityName;
};

} // namespace Merix::Core
