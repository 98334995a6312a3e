#pragma once

#include <sys/resource.h>

#include <csignal>

namespace Merix::Test {

/// Lets no file of the process grow beyond `bytes` while it lives, as a full disk would: a write that crosses
/// the limit is cut short and the next one fails with EFBIG (SIGXFSZ is ignored meanwhile, so the process goes
/// on). `active()` is false when the limit could not be set.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
        : m_handler(std::signal(SIGXFSZ, SIG_IGN))
    {
        if (getrlimit(RLIMIT_FSIZE, &m_previous) != 0)
            return;
        rlimit small = m_previous;
        small.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        if (m_active)
            setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return m_active; }

private:
    rlimit m_previous {};
    void (*m_handler)(int);
    bool m_active = false;
};

} // namespace Merix::Test
