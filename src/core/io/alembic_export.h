#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

namespace Abc {
class OObject;
}

class ProgressInterface;
class Rigid;
class Spatial;

/// Writes the motion of solids over a range of frames into a new Alembic archive: per solid a transform
/// "XForm_of_<name>" with its world transform at every frame and, below it, a poly mesh "<name>" with its triangle
/// mesh (once, at the time current before the export; every frame for an Alembic solid). The scene's time moves
/// through the frames and returns to where it was, also when the writing fails.
class AlembicExport
{
public:
    /// The user description written into every archive.
    static const char* const kDescription;

    /// False when the archive cannot be created or written whole; the file at the name is then left as it was.
    /// Errors of the writer (a name used twice below one object) end the export and reach the caller.
    bool alembicExport(std::uint32_t firstFrame, std::uint32_t lastFrame, QList<Spatial*> objects,
        const QString& fileName, ProgressInterface* progress) const;
    /// Exports a solid; anything else gets "Could not export " and is skipped.
    void exportObject(Spatial* object, Abc::OObject& parent, std::uint32_t firstFrame, std::uint32_t lastFrame) const;
    void exportRigid(Rigid* solid, Abc::OObject& parent, std::uint32_t firstFrame, std::uint32_t lastFrame) const;
};

} // namespace Merix::Core
