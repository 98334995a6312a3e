#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QXmlStreamReader>

#include <deque>
#include <functional>
#include <optional>

class QIODevice;
class QMetaProperty;

namespace Merix::Core {

/// Reads an XML document element by element: keeps the names of the open elements, walks the
/// children of the current element with a callback, and reports warnings and critical errors that
/// begin with the document's name and line.
class XMLReaderHelper
{
public:
    using TextConverter = std::function<QString(const QString&)>;

    /// Every warning when verbose, else only those of level 2 and above.
    explicit XMLReaderHelper(bool verbose);
    virtual ~XMLReaderHelper();
    XMLReaderHelper(const XMLReaderHelper&) = delete;
    XMLReaderHelper& operator=(const XMLReaderHelper&) = delete;

    void setWarningLevel(bool verbose);
    /// Clears the stream, the name and both flags; the element stack stays.
    void reset();
    void startReading(QIODevice* device, const QString& name);

    /// Reads on to the next start element and returns its name.
    QString readNextStart();
    /// Calls `callback` once per direct child of the current element, with the reader standing on it;
    /// children the callback leaves unread are skipped. Returns after the current element's end.
    void parseCurrentLevel(const std::function<void()>& callback);
    /// Skips the rest of the element at which the reader stands.
    void skipCurrentLevel();
    /// The text of the element at which the reader stands; its end closes the element for the level walk.
    QString readElementText();

    void writeWarning(const QString& text, int level);
    void writeCriticalError(const QString& text);

    /// The value of the current element for the property: its "val" attribute passed through
    /// `converter`, else the composite form of its child attributes (see compositeValue for `unreadable`).
    QVariant getQVariantFromXML(
        const QMetaProperty& property, const TextConverter& converter = identity, QStringList* unreadable = nullptr);
    void getQVariantWithCompositeTypeFromXML(
        QVariant& value, const QMetaProperty& property, QStringList* unreadable = nullptr);
    /// The value of Qt type `type` (a size) or of the program's user type `userType` read from its component
    /// attributes ("x", "y", "z" ...); a missing component or a text that is no number reads 0 and its name is
    /// appended to `unreadable` when given. None for a type without component form.
    static std::optional<QVariant> compositeValue(
        const QXmlStreamAttributes& attributes, int type, int userType, QStringList* unreadable = nullptr);

    QXmlStreamReader& reader() { return m_reader; }
    const QXmlStreamReader& reader() const { return m_reader; }

    static QString identity(const QString& text) { return text; }

    bool m_criticalErrorOccurred = false;
    /// Set by a caller to make every enclosing parseCurrentLevel stop before its next token.
    bool m_stopParsing = false;
    /// Whether the stream's error was written; the enclosing levels that meet it again stay silent.
    bool m_streamErrorReported = false;

private:
    QString message(const QString& text) const;
    void reportStreamError();

    QXmlStreamReader m_reader;
    std::deque<QString> m_elementStack;
    QString m_fileName;
    int m_warningLevel = 2;
};

} // namespace Merix::Core
