#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <utility>

namespace Merix::Core {

/// What a long job reports to and asks of whoever started it. Jobs poll getAbortRequested between
/// steps, never per item.
class ProgressInterface
{
public:
    virtual ~ProgressInterface();

    virtual bool getAbortRequested() = 0;
    virtual void setProgressRange(int minimum, int maximum) = 0;
    virtual void setProgress(int value) = 0;
    /// Same as setProgress(getProgress() + steps).
    virtual void incrementProgress(int steps) = 0;
    virtual void setProgressText(const QString& text) = 0;
    virtual int getProgress() const = 0;
    /// (minimum, maximum).
    virtual std::pair<int, int> getProgressRange() const = 0;
};

/// The owner's side of a progress sink: it can also ask the job to stop.
class ProgressInterfaceProvider : public ProgressInterface
{
public:
    ~ProgressInterfaceProvider() override;

    virtual void setAbortRequested(bool abort) = 0;
};

/// Reports nothing and never asks a job to stop; stateless, so one object may serve any number of threads.
class EmptyProgressImpl : public ProgressInterfaceProvider
{
public:
    ~EmptyProgressImpl() override;

    bool getAbortRequested() override { return false; }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }
    void setAbortRequested(bool) override { }
};

/// One frame of a job over the frames `firstFrame` to `lastFrame`: false when the job is asked to stop before
/// it; otherwise `progress` shows the frame and "<text> (frame <first> to <last>)... Current frame: <frame>".
/// Without a progress sink, true.
bool announceFrame(ProgressInterface* progress, const QString& text, int firstFrame, int lastFrame, int frame);

} // namespace Merix::Core
