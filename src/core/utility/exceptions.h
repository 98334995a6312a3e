#pragma once

#include "core/utility/host_build_check.h"

#include <ios>
#include <stdexcept>
#include <string>

class QString;

namespace Merix::Core {

/// Common base of the file and parser exceptions. std::ios_base::failure appends the text of its
/// error code to what() (": iostream error" here); callers log and compare the message itself, so
/// what() returns exactly the text given.
class IoFailure : public std::ios_base::failure
{
public:
    explicit IoFailure(const std::string& message);
    explicit IoFailure(const char* message);
    ~IoFailure() override;

    const char* what() const noexcept override;

private:
    // std::runtime_error copies without throwing, as an exception's members must.
    std::runtime_error m_Message;
};

/// An input file or folder does not exist.
class FileNotFoundError : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~FileNotFoundError() override;
};

/// A file exists but its type is not supported or its content cannot be parsed.
class InvalidFileError : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~InvalidFileError() override;
};

/// An output file cannot be opened or written, or an output directory does not exist.
class FileIOException : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~FileIOException() override;
};

/// A particle buffer that an export needs is missing from the buffer set.
class BufferNotAvailableException : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~BufferNotAvailableException() override;
};

/// An existing output directory cannot be emptied before an export.
class ClearOutputDirException : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~ClearOutputDirException() override;
};

/// A text file being read does not follow its grammar.
class ParserInvalidSyntaxException : public IoFailure
{
public:
    using IoFailure::IoFailure;
    ~ParserInvalidSyntaxException() override;
};

/// A grid would get more cells than the user allows.
class GridSizeLimitException : public std::out_of_range
{
public:
    GridSizeLimitException(const std::string& name, unsigned long estimatedCells, unsigned long limit);
    ~GridSizeLimitException() override;
};

/// Particle generation or sampling would create more particles than the user allows.
class ParticleLimitException : public std::out_of_range
{
public:
    /// `hint` is appended verbatim after the final full stop.
    ParticleLimitException(
        const std::string& name, unsigned long estimatedParticles, unsigned long limit, const std::string& hint);
    ~ParticleLimitException() override;
};

/// A recorded value sequence of the given name does not exist.
class SequenceDoesNotExist : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
    ~SequenceDoesNotExist() override;
};

/// A recorded value sequence holds no data.
class SequenceNoData : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~SequenceNoData() override;
};

/// A save-as that its host stopped (a Ctrl-C) before its copy was whole: the copy was removed and the scene keeps its
/// paths and data where they were.
class SaveAsStopped : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~SaveAsStopped() override;
};

/// An object group was changed against its rules.
class GroupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~GroupError() override;
};

namespace Renderer {

/// A render request found no camera given or connected.
class NoCameraConnectedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~NoCameraConnectedError() override;
};

} // namespace Renderer

namespace MPI {

/// A wait for MPI synchronisation ran out of time.
class TimeoutException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~TimeoutException() override;
};

/// A transfer ended because the run is stopping: another worker announced its failure, or this worker gave up its
/// transfers. An expected end whose cause the host reports, not a fault of the job that met it.
class RunStoppedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~RunStoppedError() override;
};

} // namespace MPI

class ExceptionHelper
{
public:
    /// A std::runtime_error carrying `text` as UTF-8, for code that builds its message as a QString.
    static std::runtime_error getException(const QString& text);
};

} // namespace Merix::Core
