#pragma once

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace Merix::Test {

/// Runs `action`, expects it to throw exactly E with `text`, and expects the same text to have
/// gone out as a critical message first.
template <class E, class F>
void expectCriticalThrow(F&& action, const std::string& text)
{
    MessageCapture capture;
    try {
        action();
        ADD_FAILURE() << "expected an exception with \"" << text << "\"";
    } catch (const E& error) {
        EXPECT_EQ(typeid(error), typeid(E)) << "thrown type differs";
        EXPECT_EQ(std::string(error.what()), text);
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception type with \"" << other.what() << "\"";
    }
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromStdString(text)))
        << "no critical message \"" << text << "\"";
}

} // namespace Merix::Test
