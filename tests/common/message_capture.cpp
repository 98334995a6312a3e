#include "common/message_capture.h"

#include <mutex>

namespace Merix::Test {

namespace {

std::mutex g_Mutex;
std::vector<CapturedMessage> g_Messages;

void captureHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    std::lock_guard lock(g_Mutex);
    g_Messages.push_back({type, text});
}

} // namespace

MessageCapture::MessageCapture()
{
    clear();
    m_PreviousHandler = qInstallMessageHandler(captureHandler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_PreviousHandler);
}

std::vector<CapturedMessage> MessageCapture::messages() const
{
    std::lock_guard lock(g_Mutex);
    return g_Messages;
}

std::vector<QString> MessageCapture::texts(QtMsgType type) const
{
    std::vector<QString> result;
    for (const CapturedMessage& message : messages())
        if (message.type == type)
            result.push_back(message.text);
    return result;
}

bool MessageCapture::contains(QtMsgType type, const QString& text) const
{
    for (const CapturedMessage& message : messages())
        if (message.type == type && message.text == text)
            return true;
    return false;
}

void MessageCapture::clear()
{
    std::lock_guard lock(g_Mutex);
    g_Messages.clear();
}

} // namespace Merix::Test
