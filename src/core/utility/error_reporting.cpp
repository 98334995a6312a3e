#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <array>
#include <system_error>

namespace Merix::Core {

void logCritical(std::string_view text)
{
    qCritical().noquote() << QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string systemReason(int errorNumber)
{
    return std::generic_category().message(errorNumber);
}

std::string treeRelativeSourcePath(std::string_view file)
{
    static constexpr std::array<std::string_view, 4> kTopFolders{"/src/", "/tests/", "/bench/", "/examples/"};
    std::size_t start = std::string_view::npos;
    for (std::string_view needle : kTopFolders) {
        const std::string_view folder = needle.substr(1);
        if (file.substr(0, folder.size()) == folder) {
            start = 0;
            break;
        }
        // The last occurrence, so a checkout below some other "src" folder still cuts at the tree's own.
        const std::size_t found = file.rfind(needle);
        if (found != std::string_view::npos && (start == std::string_view::npos || found + 1 > start))
            start = found + 1;
    }
    std::string_view relative = start == std::string_view::npos ? file : file.substr(start);
    const std::size_t slash = relative.rfind('/');
    const std::size_t dot = relative.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        relative = relative.substr(0, dot);
    return std::string(relative);
}

void reportSoftAssertion(const char* expression, const char* file, int line)
{
    const std::string path = treeRelativeSourcePath(file);
    qInfo() << "assertion failed: " << expression << " in " << path.c_str() << ", line " << line << ".";
}

} // namespace Merix::Core
