#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace Merix::Test {

/// Sends what the process writes on standard error into a pipe while it lives, for tests that limit the size of files
/// (FileSizeLimit): gtest's own capture of standard error is a file, which the limit would cut. take() gives the text
/// and puts standard error back. The text must fit the pipe (64 KiB): the test reads it only at the end.
class StderrPipe
{
public:
    StderrPipe()
    {
        std::fflush(stderr);
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_saved = ::dup(STDERR_FILENO);
        m_active = m_saved >= 0 && ::dup2(m_pipe[1], STDERR_FILENO) >= 0;
    }
    ~StderrPipe() { take(); }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    bool active() const { return m_active; }

    /// Everything written since the pipe was made (or since the last take), standard error restored.
    std::string take()
    {
        if (!m_active)
            return m_text;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_pipe[1]);
        char block[4096];
        for (ssize_t read = 0; (read = ::read(m_pipe[0], block, sizeof block)) > 0 || (read < 0 && errno == EINTR);)
            if (read > 0)
                m_text.append(block, static_cast<std::size_t>(read));
        ::close(m_pipe[0]);
        m_active = false;
        return m_text;
    }

private:
    int m_pipe[2] = { -1, -1 };
    int m_saved = -1;
    bool m_active = false;
    std::string m_text;
};

} // namespace Merix::Test
