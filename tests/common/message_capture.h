#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <vector>

namespace Merix::Test {

struct CapturedMessage
{
    QtMsgType type;
    QString text;
};

/// Collects every Qt message issued while it lives (on any thread) instead of printing it.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::vector<CapturedMessage> messages() const;
    /// Texts of the messages of one type, in order.
    std::vector<QString> texts(QtMsgType type) const;
    bool contains(QtMsgType type, const QString& text) const;
    void clear();

private:
    QtMessageHandler m_PreviousHandler;
};

} // namespace Merix::Test
