#pragma once

#include "core/utility/file_write_channel.h"

#include <QtCore/QFileDevice>
#include <QtCore/QIODevice>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

namespace Merix::Test {

/// A write channel with a budget of bytes, as a full disk or a crash would set one: the write that crosses
/// it puts only the bytes up to the budget into the file and fails, and so does every later write and sync.
/// At the cut it calls `atCut`, which sees the files as a crash at that byte would leave them.
class CuttingChannel : public Core::FileWriteChannel
{
public:
    explicit CuttingChannel(
        std::size_t budget = std::numeric_limits<std::size_t>::max(), std::function<void()> atCut = {})
        : m_budget(budget)
        , m_atCut(std::move(atCut))
    { }

    bool write(QIODevice& device, const char* data, std::size_t size) override
    {
        if (m_cut)
            return false;
        const std::size_t allowed = std::min(size, m_budget - m_written);
        // The bytes up to the cut reach the file before anyone looks at it.
        if (allowed > 0 && !FileWriteChannel::write(device, data, allowed))
            return false;
        if (auto* file = qobject_cast<QFileDevice*>(&device))
            file->flush();
        m_written += allowed;
        if (allowed == size)
            return true;
        m_cut = true;
        if (m_atCut)
            m_atCut();
        return false;
    }

    bool sync(QFileDevice& file, QString* reason) override { return !m_cut && FileWriteChannel::sync(file, reason); }

    /// Bytes written so far; with the unlimited budget, all a writer writes.
    std::size_t written() const { return m_written; }
    bool wasCut() const { return m_cut; }

private:
    std::size_t m_budget;
    std::function<void()> m_atCut;
    std::size_t m_written = 0;
    bool m_cut = false;
};

} // namespace Merix::Test
