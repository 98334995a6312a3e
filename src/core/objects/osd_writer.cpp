#include "core/objects/osd_writer.h"

namespace Merix::Core {

OsdWriter::~OsdWriter() = default;

int OsdWriter::getOsdMsgPos()
{
    return 4;
}

int OsdWriter::getOsdRank()
{
    return 0;
}

QString OsdWriter::getOsdCaption()
{
    return {};
}

void OsdWriter::setOsdExpanded(bool expanded)
{
    m_osdExpanded = expanded;
}

bool OsdWriter::isOsdExpanded()
{
    return m_osdExpanded;
}

std::uint32_t OsdWriter::getOsdVisibilityMask() const
{
    return 0xFFFFFFFFu;
}

} // namespace Merix::Core
