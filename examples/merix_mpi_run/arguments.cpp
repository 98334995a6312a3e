#include "arguments.h"

#include "mpi/open_mpi_world.h"

#include <QtCore/QFileInfo>

#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace MpiRun {

namespace {

std::optional<int> frameArgument(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 100000000)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

Arguments parseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
            arguments.help = true;
            return arguments;
        }
    if (argc < 2) {
        arguments.refused = "no scene given.";
        return arguments;
    }
    // An option this program does not have is not a scene file's name; a scene whose name starts with '-' is
    // given with its folder ("./-a.mxscene"). Quoted piece by piece: GCC 12 warns falsely (-Wrestrict) where a
    // literal is added to a temporary string.
    const auto quoted = [](const char* text) {
        std::string quote = "\"";
        quote += text;
        quote += '"';
        return quote;
    };
    if (argv[1][0] == '-') {
        arguments.refused = quoted(argv[1]);
        arguments.refused += " is not an option of merix_mpi_run (a scene whose name starts with \"-\" is given as ";
        arguments.refused += quoted((std::string("./") + argv[1]).c_str());
        arguments.refused += ").";
        return arguments;
    }
    // After the scene too, before the count of arguments is judged: "-3" is a frame number that is refused as one.
    for (int k = 2; k < argc; ++k)
        if (argv[k][0] == '-' && !std::isdigit(static_cast<unsigned char>(argv[k][1]))) {
            arguments.refused = quoted(argv[k]);
            arguments.refused += " is not an option of merix_mpi_run.";
            return arguments;
        }
    if (argc == 3) {
        arguments.refused = "FIRST \"" + std::string(argv[2]) + "\" is given without LAST.";
        return arguments;
    }
    if (argc > 4) {
        arguments.refused = quoted(argv[4]);
        arguments.refused += " is one argument too many (after LAST).";
        return arguments;
    }
    arguments.scene = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (argc == 4) {
        arguments.first = frameArgument(argv[2]);
        arguments.last = frameArgument(argv[3]);
        const auto notAFrame = [](const char* name, const char* text) {
            return std::string(name) + " \"" + text + "\" is not a frame number (a whole number from 0 to 100000000).";
        };
        // A last frame before the first is the run range's to refuse, as a script's run is.
        if (!arguments.first)
            arguments.refused = notAFrame("FIRST", argv[2]);
        else if (!arguments.last)
            arguments.refused = notAFrame("LAST", argv[3]);
    }
    return arguments;
}

std::optional<double> timeoutFromEnvironment()
{
    const char* text = std::getenv("MERIX_MPI_RUN_TIMEOUT");
    if (!text)
        return Merix::OpenMpi::OpenMpiWorld::Options {}.timeout;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || *text == '-' || errno != 0 || seconds < 1 || seconds > 4294967295ull)
        return std::nullopt;
    return static_cast<double>(seconds);
}

std::optional<bool> particleBalancingFromEnvironment()
{
    const char* text = std::getenv("MERIX_MPI_RUN_BALANCE");
    if (!text || std::strcmp(text, "time") == 0)
        return false;
    if (std::strcmp(text, "particles") == 0)
        return true;
    return std::nullopt;
}

int launchedRank()
{
    const char* text = std::getenv("OMPI_COMM_WORLD_RANK");
    return text ? std::atoi(text) : -1;
}

std::string fileSizeLimitRefusal()
{
    // Measured with Open MPI 4.1's defaults: one worker starts under 4096 KiB, several under 4097 KiB.
    constexpr unsigned long long kStoreBytes = 4ull << 20;
    constexpr unsigned long long kSegmentHeaderBytes = 8;
    struct rlimit limit
    { };
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {};
    const char* sizeText = std::getenv("OMPI_COMM_WORLD_SIZE");
    const int workers = sizeText ? std::atoi(sizeText) : 1;
    const unsigned long long needed = kStoreBytes + (workers > 1 ? kSegmentHeaderBytes : 0);
    if (limit.rlim_cur >= needed)
        return {};
    const unsigned long long neededKiB = (needed + 1023) / 1024;
    char line[400];
    std::snprintf(line, sizeof line,
        "Open MPI cannot start under the file size limit of %llu KiB (ulimit -f): its shared-memory files take 4 "
        "MiB each, so %s needs a limit of at least %llu KiB. Raise the limit, or remove it (ulimit -f unlimited).",
        static_cast<unsigned long long>(limit.rlim_cur / 1024), workers > 1 ? "a run on several workers" : "a run",
        neededKiB);
    return line;
}

Fault faultFromEnvironment()
{
    Fault fault;
    const char* text = std::getenv("MERIX_MPI_RUN_FAULT");
    const char* colon = text ? std::strchr(text, ':') : nullptr;
    if (!colon)
        return fault;
    for (const char* rank = text; rank < colon;) {
        char* end = nullptr;
        const long value = std::strtol(rank, &end, 10);
        if (end == rank || end > colon || (end < colon && *end != ','))
            return {};
        fault.ranks.push_back(static_cast<int>(value));
        rank = end < colon ? end + 1 : end;
    }
    const std::string word = colon + 1;
    if (word == "start")
        fault.point = Fault::Point::Start;
    else if (word == "setup")
        fault.point = Fault::Point::SetUp;
    else if (word == "last")
        fault.point = Fault::Point::Last;
    else if (word == "done")
        fault.point = Fault::Point::Done;
    else if (word == "end")
        fault.point = Fault::Point::End;
    else if (word == "hold")
        fault.point = Fault::Point::Hold;
    else if (const std::optional<int> frame = frameArgument(word.c_str())) {
        fault.point = Fault::Point::Step;
        fault.frame = *frame;
    } else
        return {};
    return fault;
}

} // namespace MpiRun
