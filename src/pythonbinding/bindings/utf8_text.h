#pragma once

// The checks of texts that go from the core to Python as str, and of paths that come from Python.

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

/// `text` as a path. One that holds a NUL character is refused whole: the system would read it only up to there, and
/// a file of the part before it would be made or read in its place. std::invalid_argument (ValueError) "The path
/// "a\x00b" holds a NUL character (shown as \x00): no path can hold one.", the text shown in full.
inline QString pathFromUtf8(const std::string& text)
{
    if (text.find('\0') == std::string::npos)
        return QString::fromStdString(text);
    std::string shown;
    for (const char c : text) {
        if (c == '\0')
            shown += "\\x00";
        else
            shown += c;
    }
    // Through QString, so that bytes that are not UTF-8 do not keep the message from reaching Python.
    throw std::invalid_argument("The path \"" + QString::fromStdString(shown).toStdString()
        + "\" holds a NUL character (shown as \\x00): no path can hold one.");
}

} // namespace Merix::merixpy
