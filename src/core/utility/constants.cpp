#include "core/utility/constants.h"

namespace Merix::Core {

Constants* Constants::Instance()
{
    static Constants instance;
    return &instance;
}

} // namespace Merix::Core
