#pragma once

#include "core/utility/host_build_check.h"

#include <string>

namespace Merix::Core {

class BufferSet;

/// An area that gives its source's backplane its boundary points.
class BackplanePointProvider
{
public:
    /// Sizes `set` to the backplane's points and writes them into its vec3f column `name`.
    virtual void fillBackplaneBufferSet(BufferSet* set, const std::string& name) const = 0;

protected:
    ~BackplanePointProvider() = default;
};

/// What the backplane solid sees of the area source it hangs below: the sources live above the solids, so
/// the source implements this and the backplane finds it as its transform parent.
class AreaSourceBackplaneOwner
{
public:
    /// The source's area when it provides backplane points; null when there is no area or it provides none.
    virtual const BackplanePointProvider* backplanePointProvider() const = 0;

protected:
    ~AreaSourceBackplaneOwner() = default;
};

} // namespace Merix::Core
