#pragma once

// The check of texts that go from the core to Python as str.

#include <QtCore/QString>

#include <stdexcept>
#include <string>

namespace Merix::merixpy {

/// `text` itself when it is UTF-8. A text that is not (a name read from a damaged file) raises the module's
/// RuntimeError "The <what> '<text>' is damaged: it is not UTF-8 text." rather than a bare UnicodeDecodeError.
inline const std::string& checkedUtf8(const std::string& text, const char* what)
{
    const QString decoded = QString::fromStdString(text);
    if (decoded.toStdString() != text)
        throw std::runtime_error(
            std::string("The ") + what + " '" + decoded.toStdString() + "' is damaged: it is not UTF-8 text.");
    return text;
}

} // namespace Merix::merixpy
