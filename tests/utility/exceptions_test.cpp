#include "core/utility/exceptions.h"

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace Merix::Core;

namespace {

struct Caught
{
    bool ioFailure = false;
    bool outOfRange = false;
    bool runtimeError = false;
    std::string text;
};

Caught classify(const std::function<void()>& thrower)
{
    Caught result;
    try {
        thrower();
    } catch (const std::exception& error) {
        result.text = error.what();
        result.ioFailure = dynamic_cast<const std::ios_base::failure*>(&error) != nullptr;
        result.outOfRange = dynamic_cast<const std::out_of_range*>(&error) != nullptr;
        // std::ios_base::failure is itself a runtime error in this standard library (via system_error).
        result.runtimeError = dynamic_cast<const std::runtime_error*>(&error) != nullptr && !result.ioFailure;
    }
    return result;
}

} // namespace

TEST(Exceptions, EachClassCarriesExactlyItsTextAndKeepsItsStandardBase)
{
    enum Base { Io, OutOfRange, Runtime };
    struct Case
    {
        const char* name;
        std::function<void()> thrower;
        Base base;
        const char* text;
    };
    const Case cases[] = {
        { "FileNotFoundError", [] { throw FileNotFoundError("/d/a.obj not found"); }, Io, "/d/a.obj not found" },
        { "InvalidFileError", [] { throw InvalidFileError(std::string("No mesh found in file /d/a.obj.")); }, Io,
            "No mesh found in file /d/a.obj." },
        { "FileIOException", [] { throw FileIOException("Could not open file /out/x.case"); }, Io,
            "Could not open file /out/x.case" },
        { "BufferNotAvailableException",
            [] { throw BufferNotAvailableException("Buffer for Velocity is not available in the BufferSet"); }, Io,
            "Buffer for Velocity is not available in the BufferSet" },
        { "ClearOutputDirException",
            [] { throw ClearOutputDirException("Could not remove all files from output directory (/out)."); }, Io,
            "Could not remove all files from output directory (/out)." },
        { "ParserInvalidSyntaxException", [] { throw ParserInvalidSyntaxException("Expected an integer value."); }, Io,
            "Expected an integer value." },
        { "SequenceDoesNotExist", [] { throw SequenceDoesNotExist("Sequence not available."); }, OutOfRange,
            "Sequence not available." },
        { "SequenceNoData", [] { throw SequenceNoData("Sequence has no data."); }, Runtime, "Sequence has no data." },
        { "GroupError", [] { throw GroupError("Objects are not of the same category."); }, Runtime,
            "Objects are not of the same category." },
        { "NoCameraConnectedError",
            [] { throw Renderer::NoCameraConnectedError("Render: No camera specified/connected."); }, Runtime,
            "Render: No camera specified/connected." },
        { "TimeoutException",
            [] { throw MPI::TimeoutException("Timeout occured during MPI synchronization during x"); }, Runtime,
            "Timeout occured during MPI synchronization during x" },
        { "GridSizeLimitException", [] { throw GridSizeLimitException("Field", 2000000, 1000000); }, OutOfRange,
            "[Field] Estimated number of grid cells (2000000) exceeds user-specified limit (1000000). Grid can't be "
            "generated." },
        { "ParticleLimitException", [] { throw ParticleLimitException("Source", 5, 4, ""); }, OutOfRange,
            "[Source] Estimated number of generated particles (5) exceeds user-specified limit (4). No particles are "
            "generated." },
        { "ParticleLimitException with hint",
            [] { throw ParticleLimitException("Quelle \xc3\xa4", 18446744073709551615ul, 0, " Reduce the volume."); },
            OutOfRange,
            "[Quelle \xc3\xa4] Estimated number of generated particles (18446744073709551615) exceeds user-specified "
            "limit (0). No particles are generated. Reduce the volume." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Caught caught = classify(c.thrower);
        EXPECT_EQ(caught.text, c.text);
        EXPECT_EQ(caught.ioFailure, c.base == Io);
        EXPECT_EQ(caught.outOfRange, c.base == OutOfRange);
        EXPECT_EQ(caught.runtimeError, c.base == Runtime);
    }
}

TEST(Exceptions, CopiesKeepTheText)
{
    const FileNotFoundError original(std::string("a.obj not found"));
    const FileNotFoundError copy = original;
    EXPECT_STREQ(copy.what(), "a.obj not found");
    try {
        throw copy;
    } catch (const std::ios_base::failure& error) {
        EXPECT_STREQ(error.what(), "a.obj not found");
    }
}

TEST(Exceptions, CatchingByStandardBase)
{
    EXPECT_THROW(throw SequenceNoData("x"), std::runtime_error);
    bool caughtAsOutOfRange = false;
    try {
        throw SequenceNoData("x");
    } catch (const std::out_of_range&) {
        caughtAsOutOfRange = true;
    } catch (const std::exception&) { }
    EXPECT_FALSE(caughtAsOutOfRange);
    EXPECT_THROW(throw GridSizeLimitException("g", 2, 1), std::out_of_range);
    EXPECT_THROW(throw ParserInvalidSyntaxException("y"), std::ios_base::failure);
}

TEST(Exceptions, ExceptionHelperMakesARuntimeErrorOfUtf8Text)
{
    const std::runtime_error empty = ExceptionHelper::getException(QString());
    EXPECT_STREQ(empty.what(), "");
    const std::runtime_error umlauts = ExceptionHelper::getException(QString::fromUtf8("Gr\xc3\xb6\xc3\x9f"
                                                                                       "e"));
    EXPECT_STREQ(umlauts.what(),
        "Gr\xc3\xb6\xc3\x9f"
        "e");
    EXPECT_EQ(typeid(umlauts), typeid(std::runtime_error));
}
