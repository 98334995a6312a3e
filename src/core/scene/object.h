#pragma once

#include <QtCore/QObject>

namespace Merix::Core {

/// Base of every scene object. For now it carries only the change flags that statistics and the
/// on-screen display read; the object model grows here.
class Object : public QObject
{
    Q_OBJECT

public:
    explicit Object(QObject* parent = nullptr);

    /// Marks the statistics as changed and the on-screen display as due for a refresh.
    void setStatisticsChanged();

    bool isStatisticsChanged() const { return m_statisticsChanged; }
    bool isOsdChanged() const { return m_osdChanged; }

protected:
    bool m_statisticsChanged = false;
    bool m_osdChanged = true;
};

} // namespace Merix::Core
