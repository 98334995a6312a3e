#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Merix::Core {

class SceneState;
class Statistic;

/// Everything that writes lines into the on-screen display (OSD).
class OsdWriter
{
public:
    virtual ~OsdWriter();

    virtual void getOsdMessages(const SceneState& state, std::vector<Statistic>& messages) = 0;
    /// 4: right.
    virtual int getOsdMsgPos();
    virtual int getOsdRank();
    virtual QString getOsdCaption();
    virtual void setOsdExpanded(bool expanded);
    virtual bool isOsdExpanded();
    /// Bits of the kinds of lines shown; all by default.
    virtual std::uint32_t getOsdVisibilityMask() const;

    /// Set by every change the OSD shows; whoever draws the OSD reads it to rebuild the display.
    bool isOsdChanged() const { return m_osdChanged; }
    void setOsdChanged(bool changed) { m_osdChanged = changed; }

protected:
    bool m_osdExpanded = true;
    bool m_osdChanged = true;
    bool m_showOsdInVideo = true;
};

} // namespace Merix::Core
