#include "core/utility/qt_helper_tools.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString kPng = QStringLiteral(".png");
const QString kPngDescription = QStringLiteral("Portable Network Graphics");

} // namespace

QtHelperTools::QtHelperTools()
    : m_imageReaderFormatSuffixes { kPng }
    , m_imageReaderFormatDescriptions { kPngDescription }
    , m_imageWriterFormatSuffixes { kPng }
    , m_imageWriterFormatDescriptions { kPngDescription }
{ }

QtHelperTools* QtHelperTools::Instance()
{
    static QtHelperTools instance;
    return &instance;
}

QString QtHelperTools::getDialogFileTypeFilter(const std::vector<QString>& suffixes,
    const std::vector<QString>& descriptions, bool includeAny, const QString& anyName)
{
    // Unequal lists would pair descriptions with the wrong patterns; empty ones have no last entry.
    if (suffixes.empty() || suffixes.size() != descriptions.size())
        throw std::out_of_range("File type filter: the suffix and description lists must be non-empty and of "
                                "equal length.");
    QString filter;
    if (includeAny) {
        filter += QStringLiteral("Any ") + anyName + QStringLiteral(" Files (");
        for (std::size_t i = 0; i + 1 < suffixes.size(); ++i)
            filter += QStringLiteral("*") + suffixes[i] + QStringLiteral(" ");
        filter += QStringLiteral("*") + suffixes.back() + QStringLiteral(");;");
    }
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
        if (i > 0)
            filter += QStringLiteral(";;");
        filter += descriptions[i] + QStringLiteral(" (*") + suffixes[i] + QStringLiteral(")");
    }
    return filter;
}

QString QtHelperTools::getDialogFileTypeFilter(
    const std::vector<std::pair<QString, QString>>& pairs, bool includeAny, const QString& anyName)
{
    std::vector<QString> suffixes;
    std::vector<QString> descriptions;
    suffixes.reserve(pairs.size());
    descriptions.reserve(pairs.size());
    for (const auto& [suffix, description] : pairs) {
        suffixes.push_back(suffix);
        descriptions.push_back(description);
    }
    return getDialogFileTypeFilter(suffixes, descriptions, includeAny, anyName);
}

QStringList QtHelperTools::supportedFileTypes(const std::vector<QString>& suffixes)
{
    QStringList patterns;
    for (const QString& suffix : suffixes)
        patterns.append(QStringLiteral("*") + suffix);
    return patterns;
}

bool QtHelperTools::fileTypeSupported(const QString& suffix, const std::vector<QString>& suffixes)
{
    return std::find(suffixes.begin(), suffixes.end(), suffix) != suffixes.end();
}

void QtHelperTools::clearStaticResources()
{
    m_imageReaderFormatSuffixes.clear();
    m_imageReaderFormatDescriptions.clear();
    m_imageWriterFormatSuffixes.clear();
    m_imageWriterFormatDescriptions.clear();
}
