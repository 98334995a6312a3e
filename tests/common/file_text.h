#pragma once

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace Merix::Test {

/// The bytes of a file as a string; empty when it cannot be read.
inline std::string readFileText(const QString& path)
{
    std::ifstream file(path.toStdString(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// Writes `bytes` as the whole file at `path`, making its folder first.
inline void writeFileText(const QString& path, const std::string& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Every file below `folder` with its bytes: what a refused action must leave as it was.
inline std::map<QString, std::string> filesBelow(const QString& folder)
{
    std::map<QString, std::string> files;
    QDirIterator walk(folder, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        files[path] = readFileText(path);
    }
    return files;
}

} // namespace Merix::Test
