#include "core/utility/progress_interface.h"

namespace Merix::Core {

// Out of line so that the type information of the interfaces lives in the library.
ProgressInterface::~ProgressInterface() = default;
ProgressInterfaceProvider::~ProgressInterfaceProvider() = default;
EmptyProgressImpl::~EmptyProgressImpl() = default;

bool announceFrame(ProgressInterface* progress, const QString& text, int firstFrame, int lastFrame, int frame)
{
    if (!progress)
        return true;
    if (progress->getAbortRequested())
        return false;
    progress->setProgress(frame);
    progress->setProgressText(QStringLiteral("%1 (frame %2 to %3)... Current frame: %4")
                                  .arg(text)
                                  .arg(firstFrame)
                                  .arg(lastFrame)
                                  .arg(frame));
    return true;
}

} // namespace Merix::Core
