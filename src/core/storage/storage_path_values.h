#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QDir>
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace Merix::Core {
class Camera;
class ProgressInterface;
class SphRigid;
} // namespace Merix::Core

namespace Merix::Core::Storage {

// The values that select one file of an item. Each record names its value kinds in `Tuple`, the frame first;
// a default record has frame -1 and null objects.

/// The one value kind of a single-file item: it carries nothing.
struct NoPathValue
{ };
/// A frame of the simulation's own frame sequence.
struct ModelFramePathValue
{
    int32_t frame = -1;
};
/// A frame at the scene's view frame rate (cameras, renderers, sensors).
struct ViewFramePathValue
{
    int32_t frame = -1;
};

struct NonePathValues
{
    using Tuple = std::tuple<NoPathValue>;
};
struct ModelFramePathValues
{
    using Tuple = std::tuple<ModelFramePathValue>;
    int32_t frame = -1;
};
struct ViewFramePathValues
{
    using Tuple = std::tuple<ViewFramePathValue>;
    int32_t frame = -1;
};
struct FrameRigidValues
{
    using Tuple = std::tuple<ModelFramePathValue, SphRigid*>;
    int32_t frame = -1;
    SphRigid* rigid = nullptr;
};
struct RenderingPathValues
{
    using Tuple = std::tuple<ViewFramePathValue, Camera*>;
    int32_t frame = -1;
    Camera* camera = nullptr;
};

/// One flag per value kind of a record: set when the walk must keep the value, clear when it is to find it.
template <class PathValues>
using FixedFlags = std::array<bool, std::tuple_size_v<typename PathValues::Tuple>>;

/// One element of an item's path: a directory level (its text ends with "/") or the file name. Concatenating
/// the texts of an item's parts gives the file's path below the cache directory.
template <class PathValues>
class PathPart
{
public:
    using Parts = std::vector<std::unique_ptr<PathPart>>;
    using Position = typename Parts::const_iterator;
    using Flags = FixedFlags<PathValues>;
    using Callback = std::function<void(const PathValues&)>;

    virtual ~PathPart();

    /// Looks for this part's text or pattern in `dir`, fills what it reads from the names into `values` and
    /// hands on to the part after `position`; the file-name part reports each existing file to `callback`.
    /// Asks `progress` (may be null) for an abort before each listed entry.
    virtual void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const = 0;
    virtual QString getPart(const PathValues& values) const = 0;
    /// The text with placeholders for the values; the base gives the text of a default record.
    virtual QString previewPart() const;
    /// Whether the text is independent of the values.
    virtual bool isFixedPart() const;
    virtual bool isDir() const = 0;
};

extern template class PathPart<NonePathValues>;
extern template class PathPart<ModelFramePathValues>;
extern template class PathPart<ViewFramePathValues>;
extern template class PathPart<FrameRigidValues>;
extern template class PathPart<RenderingPathValues>;

} // namespace Merix::Core::Storage
