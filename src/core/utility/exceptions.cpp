#include "core/utility/exceptions.h"

#include <QtCore/QString>

namespace Merix::Core {

IoFailure::IoFailure(const std::string& message)
    : std::ios_base::failure(message)
    , m_Message(message)
{ }

IoFailure::IoFailure(const char* message)
    : std::ios_base::failure(message)
    , m_Message(message)
{ }

const char* IoFailure::what() const noexcept
{
    return m_Message.what();
}

// Out-of-line destructors anchor each class's vtable and type information in the library, so a
// catch in another module matches the type thrown here.
IoFailure::~IoFailure() = default;
FileNotFoundError::~FileNotFoundError() = default;
InvalidFileError::~InvalidFileError() = default;
FileIOException::~FileIOException() = default;
BufferNotAvailableException::~BufferNotAvailableException() = default;
ClearOutputDirException::~ClearOutputDirException() = default;
ParserInvalidSyntaxException::~ParserInvalidSyntaxException() = default;
GridSizeLimitException::~GridSizeLimitException() = default;
ParticleLimitException::~ParticleLimitException() = default;
SequenceDoesNotExist::~SequenceDoesNotExist() = default;
SequenceNoData::~SequenceNoData() = default;
GroupError::~GroupError() = default;
Renderer::NoCameraConnectedError::~NoCameraConnectedError() = default;
MPI::TimeoutException::~TimeoutException() = default;
MPI::RunStoppedError::~RunStoppedError() = default;
SaveAsStopped::~SaveAsStopped() = default;

GridSizeLimitException::GridSizeLimitException(
    const std::string& name, unsigned long estimatedCells, unsigned long limit)
    : std::out_of_range("[" + name + "] Estimated number of grid cells (" + std::to_string(estimatedCells)
        + ") exceeds user-specified limit (" + std::to_string(limit) + "). Grid can't be generated.")
{ }

ParticleLimitException::ParticleLimitException(
    const std::string& name, unsigned long estimatedParticles, unsigned long limit, const std::string& hint)
    : std::out_of_range("[" + name + "] Estimated number of generated particles (" + std::to_string(estimatedParticles)
        + ") exceeds user-specified limit (" + std::to_string(limit) + "). No particles are generated." + hint)
{ }

std::runtime_error ExceptionHelper::getException(const QString& text)
{
    return std::runtime_error(text.toUtf8().toStdString());
}

} // namespace Merix::Core
