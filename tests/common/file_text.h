#pragma once

#include <QtCore/QString>

#include <fstream>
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

} // namespace Merix::Test
