#pragma once

#include "core/persistence/scene_handler.h"
#include "core/utility/exceptions.h"

#include <string>

namespace Merix::Test {

/// Loads simulation frame `frame` through `handler`: the text of the InvalidFileError the frame was refused with,
/// empty when it loaded.
inline std::string frameRefusal(Core::SceneHandler& handler, unsigned frame)
{
    try {
        handler.synchronizeWithModelFrame(frame, false);
    } catch (const Core::InvalidFileError& error) {
        return error.what();
    }
    return {};
}

} // namespace Merix::Test
