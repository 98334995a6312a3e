#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <utility>
#include <vector>

/// File-dialog filter texts for the host, built from index-aligned lists of suffixes (with their leading
/// point) and descriptions, and the image formats the engine reads and writes.
class QtHelperTools
{
public:
    static QtHelperTools* Instance();

    std::vector<QString> getImageReaderFormatSuffixes() const { return m_imageReaderFormatSuffixes; }
    std::vector<QString> getImageReaderFormatDescriptions() const { return m_imageReaderFormatDescriptions; }
    std::vector<QString> getImageWriterFormatSuffixes() const { return m_imageWriterFormatSuffixes; }
    std::vector<QString> getImageWriterFormatDescriptions() const { return m_imageWriterFormatDescriptions; }

    /// "Any <anyName> Files (*.a *.b);;" when `includeAny`, then "<description> (*<suffix>)" per entry,
    /// joined by ";;". Empty lists or lists of different lengths are refused with std::out_of_range before
    /// any text is built.
    static QString getDialogFileTypeFilter(const std::vector<QString>& suffixes,
        const std::vector<QString>& descriptions, bool includeAny, const QString& anyName);
    /// The same from (suffix, description) pairs.
    static QString getDialogFileTypeFilter(
        const std::vector<std::pair<QString, QString>>& pairs, bool includeAny, const QString& anyName);
    /// "*" followed by each suffix, in order.
    static QStringList supportedFileTypes(const std::vector<QString>& suffixes);
    /// Whether `suffix` equals one of `suffixes` exactly (case-sensitive).
    static bool fileTypeSupported(const QString& suffix, const std::vector<QString>& suffixes);

    /// Empties the four image format lists.
    void clearStaticResources();

private:
    QtHelperTools();

    std::vector<QString> m_imageReaderFormatSuffixes;
    std::vector<QString> m_imageReaderFormatDescriptions;
    std::vector<QString> m_imageWriterFormatSuffixes;
    std::vector<QString> m_imageWriterFormatDescriptions;
};
