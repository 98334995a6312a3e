#include "core/persistence/storage_path_parts.h"

#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/rendering/camera.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/error_reporting.h"
#include "core/utility/progress_interface.h"

#include <iterator>
#include <stdexcept>

namespace Merix::Core::Storage {

namespace {

bool abortRequested(ProgressInterface* progress)
{
    return progress && progress->getAbortRequested();
}

/// The frame that the six characters of `text` spell; false for any other length or a text that is no number.
bool readFrame(const QString& text, int32_t& frame)
{
    if (text.size() != 6)
        return false;
    bool ok = false;
    frame = text.toInt(&ok, 10);
    return ok;
}

/// The files of `dir`, hidden ones included, in the file system's order.
QStringList listFiles(const QDir& dir)
{
    return dir.entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
}

QString managerDirectory(const Node* node)
{
    if (!node->manager())
        throwCritical<std::runtime_error>("Manager not set!");
    return node->manager()->relativeCachePath();
}

template <class PathValues>
void descendNext(const QDir& dir, typename PathPart<PathValues>::Position position, PathValues& values,
    FixedFlags<PathValues>& fixed, const typename PathPart<PathValues>::Callback& callback, ProgressInterface* progress)
{
    const auto next = std::next(position);
    (*next)->descend(dir, next, values, fixed, callback, progress);
}

/// The walk of the frame-file parts: one existence test when the frame is decided, else each listed file whose
/// name is `start`, six characters of frame number and `ending`.
template <class PathValues, class Part>
void walkFrameFiles(const Part& part, const QDir& dir, PathValues& values, FixedFlags<PathValues>& fixed,
    const typename PathPart<PathValues>::Callback& callback, ProgressInterface* progress, const QString& start,
    const QString& ending)
{
    if (fixed[0]) {
        if (dir.exists(part.getPart(values)))
            callback(values);
        return;
    }
    for (const QString& name : listFiles(dir)) {
        if (abortRequested(progress))
            break;
        int32_t frame = 0;
        if (!name.startsWith(start) || !name.endsWith(ending) || name.size() < start.size() + ending.size()
            || !readFrame(name.mid(start.size(), name.size() - start.size() - ending.size()), frame))
            continue;
        values.frame = frame;
        if (part.getPart(values) != name)
            continue;
        fixed[0] = true;
        callback(values);
        fixed[0] = false;
    }
}

} // namespace

QString frameText(int32_t frame)
{
    return QStringLiteral("%1").arg(frame, 6, 10, QLatin1Char('0'));
}

template <class PathValues>
PathPart<PathValues>::~PathPart() = default;

template <class PathValues>
QString PathPart<PathValues>::previewPart() const
{
    return getPart(PathValues {});
}

template <class PathValues>
bool PathPart<PathValues>::isFixedPart() const
{
    return true;
}

// Fixed directories.

template <class PathValues>
void FixedDirPart<PathValues>::descend(const QDir& dir, Position position, PathValues& values, Flags& fixed,
    const Callback& callback, ProgressInterface* progress) const
{
    QDir inner(dir);
    if (inner.cd(getFixedPart()))
        descendNext(inner, position, values, fixed, callback, progress);
}

template <class PathValues>
QString FixedDirPart<PathValues>::getPart(const PathValues&) const
{
    return getFixedPart();
}

template <class PathValues>
bool FixedDirPart<PathValues>::isDir() const
{
    return true;
}

template <class PathValues, class Owner>
ManagerCacheDirPart<PathValues, Owner>::ManagerCacheDirPart(const Owner* owner)
    : m_owner(owner)
{ }

template <class PathValues, class Owner>
QString ManagerCacheDirPart<PathValues, Owner>::getFixedPart() const
{
    if constexpr (std::is_same_v<Owner, Manager>)
        return m_owner->relativeCachePath();
    else
        return managerDirectory(m_owner);
}

template <class PathValues>
ObjectCacheDirPart<PathValues>::ObjectCacheDirPart(const Node* owner)
    : m_owner(owner)
{ }

template <class PathValues>
QString ObjectCacheDirPart<PathValues>::getFixedPart() const
{
    return managerDirectory(m_owner) + m_owner->objectName() + QLatin1Char('/');
}

template <class PathValues>
SubdirPart<PathValues>::SubdirPart(QString name)
    : m_name(std::move(name))
{ }

template <class PathValues>
QString SubdirPart<PathValues>::getFixedPart() const
{
    return m_name + QLatin1Char('/');
}

template <class PathValues>
ObjectNameDirPart<PathValues>::ObjectNameDirPart(const Node* owner)
    : m_owner(owner)
{ }

template <class PathValues>
QString ObjectNameDirPart<PathValues>::getFixedPart() const
{
    return m_owner->objectName() + QLatin1Char('/');
}

// Directories named after scene objects.

template <class PathValues, class Lookup, Lookup* PathValues::*Field>
ValueBasedDirPart<PathValues, Lookup, Field>::ValueBasedDirPart(const Node* owner)
    : m_owner(owner)
{ }

template <class PathValues, class Lookup, Lookup* PathValues::*Field>
void ValueBasedDirPart<PathValues, Lookup, Field>::descend(const QDir& dir, Position position, PathValues& values,
    Flags& fixed, const Callback& callback, ProgressInterface* progress) const
{
    const auto next = std::next(position);
    if (fixed[1]) {
        descendIfDirExists(dir, (values.*Field)->objectName(), next, values, fixed, callback, progress);
        return;
    }
    const std::map<std::string, Lookup*> objects = getObjectLookupMap<Lookup>(m_owner->scene());
    const QStringList names = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
        if (abortRequested(progress))
            break;
        const auto found = objects.find(name.toStdString());
        if (found == objects.end())
            continue;
        values.*Field = found->second;
        fixed[1] = true;
        descendIfDirExists(dir, name, next, values, fixed, callback, progress);
    }
    fixed[1] = false;
}

template <class PathValues, class Lookup, Lookup* PathValues::*Field>
QString ValueBasedDirPart<PathValues, Lookup, Field>::getPart(const PathValues& values) const
{
    return (values.*Field)->objectName() + QLatin1Char('/');
}

template <class PathValues, class Lookup, Lookup* PathValues::*Field>
bool ValueBasedDirPart<PathValues, Lookup, Field>::isFixedPart() const
{
    return false;
}

template <class PathValues, class Lookup, Lookup* PathValues::*Field>
bool ValueBasedDirPart<PathValues, Lookup, Field>::isDir() const
{
    return true;
}

QString RigidNameDirPart::previewPart() const
{
    return QStringLiteral("<Rigid>/");
}

QString CameraNameDirPart::previewPart() const
{
    return QStringLiteral("<Camera>/");
}

// File names.

template <class PathValues>
bool FilePart<PathValues>::isDir() const
{
    return false;
}

template <class PathValues>
void SingleFilePart<PathValues>::descend(
    const QDir& dir, Position, PathValues& values, Flags&, const Callback& callback, ProgressInterface*) const
{
    if (dir.exists(this->getPart(values)))
        callback(values);
}

template <class PathValues>
FilenamePart<PathValues>::FilenamePart(QString name)
    : m_name(std::move(name))
{ }

template <class PathValues>
QString FilenamePart<PathValues>::getPart(const PathValues&) const
{
    return m_name;
}

template <class PathValues>
ObjectFilenamePart<PathValues>::ObjectFilenamePart(const Node* owner, QString extension)
    : m_owner(owner)
    , m_extension(std::move(extension))
{ }

template <class PathValues>
QString ObjectFilenamePart<PathValues>::getPart(const PathValues&) const
{
    return m_owner->objectName() + QLatin1Char('.') + m_extension;
}

// A name whose frame text converts but is not the text this part writes ("+00012", " 00012") is another file:
// reporting it would make every later operation act on the file of the written name instead. So each listed
// name is reported only when the part's own text for the values read from it is that very name.

template <class PathValues>
FrameFilenamePart<PathValues>::FrameFilenamePart(QString extension, QString prefix)
    : m_extension(std::move(extension))
    , m_prefix(std::move(prefix))
{ }

template <class PathValues>
void FrameFilenamePart<PathValues>::descend(const QDir& dir, Position, PathValues& values, Flags& fixed,
    const Callback& callback, ProgressInterface* progress) const
{
    walkFrameFiles(*this, dir, values, fixed, callback, progress, m_prefix, QLatin1Char('.') + m_extension);
}

template <class PathValues>
QString FrameFilenamePart<PathValues>::getPart(const PathValues& values) const
{
    return m_prefix + frameText(values.frame) + QLatin1Char('.') + m_extension;
}

template <class PathValues>
QString FrameFilenamePart<PathValues>::previewPart() const
{
    return m_prefix + QStringLiteral("<Frame>.") + m_extension;
}

template <class PathValues>
bool FrameFilenamePart<PathValues>::isFixedPart() const
{
    return false;
}

template <class PathValues>
FrameObjectNameFilenamePart<PathValues>::FrameObjectNameFilenamePart(const Node* owner, QString extension)
    : m_owner(owner)
    , m_extension(std::move(extension))
{ }

template <class PathValues>
void FrameObjectNameFilenamePart<PathValues>::descend(const QDir& dir, Position, PathValues& values, Flags& fixed,
    const Callback& callback, ProgressInterface* progress) const
{
    walkFrameFiles(*this, dir, values, fixed, callback, progress, m_owner->objectName() + QLatin1Char('_'),
        QLatin1Char('.') + m_extension);
}

template <class PathValues>
QString FrameObjectNameFilenamePart<PathValues>::getPart(const PathValues& values) const
{
    return QStringLiteral("%1_%2.%3").arg(m_owner->objectName(), frameText(values.frame), m_extension);
}

template <class PathValues>
QString FrameObjectNameFilenamePart<PathValues>::previewPart() const
{
    return QStringLiteral("%1_<Frame>.%2").arg(m_owner->objectName(), m_extension);
}

template <class PathValues>
bool FrameObjectNameFilenamePart<PathValues>::isFixedPart() const
{
    return false;
}

FrameRigidNameFilenamePart::FrameRigidNameFilenamePart(QString extension, const Node* owner)
    : m_extension(std::move(extension))
    , m_owner(owner)
{ }

void FrameRigidNameFilenamePart::descend(const QDir& dir, Position, FrameRigidValues& values, Flags& fixed,
    const Callback& callback, ProgressInterface* progress) const
{
    const Flags given = fixed;
    std::map<std::string, SphRigid*> rigids;
    if (!given[1])
        rigids = getObjectLookupMap<SphRigid>(m_owner->scene());
    const QString ending = QLatin1Char('.') + m_extension;
    for (const QString& name : listFiles(dir)) {
        if (abortRequested(progress))
            break;
        fixed = given;
        if (!name.endsWith(ending))
            continue;
        const QString stem = name.left(name.size() - ending.size());
        int32_t frame = 0;
        if (stem.size() < 7 || stem.at(6) != QLatin1Char('_') || !readFrame(stem.left(6), frame))
            continue;
        const QString rigidName = stem.mid(7);
        if (!fixed[0]) {
            values.frame = frame;
            fixed[0] = true;
        } else if (frame != values.frame) {
            continue;
        }
        if (fixed[1]) {
            if (rigidName != values.rigid->objectName())
                continue;
        } else {
            const auto found = rigids.find(rigidName.toStdString());
            if (found == rigids.end())
                continue;
            values.rigid = found->second;
            fixed[1] = true;
        }
        if (getPart(values) != name)
            continue;
        callback(values);
    }
    fixed = given;
}

QString FrameRigidNameFilenamePart::getPart(const FrameRigidValues& values) const
{
    return QStringLiteral("%1_%2.%3").arg(frameText(values.frame), values.rigid->objectName(), m_extension);
}

QString FrameRigidNameFilenamePart::previewPart() const
{
    return QStringLiteral("<Frame>_<Rigid>.") + m_extension;
}

bool FrameRigidNameFilenamePart::isFixedPart() const
{
    return false;
}

// Walk helpers.

template <class PathValues>
void descendIfDirExists(QDir dir, const QString& name, typename PathPart<PathValues>::Position next, PathValues& values,
    FixedFlags<PathValues>& fixed, const typename PathPart<PathValues>::Callback& callback, ProgressInterface* progress)
{
    if (dir.cd(name))
        (*next)->descend(dir, next, values, fixed, callback, progress);
}

template <class T>
std::map<std::string, T*> getObjectLookupMap(const Scene* scene)
{
    std::map<std::string, T*> objects;
    if (!scene)
        return objects;
    for (const auto& [uniqueId, node] : scene->nodes())
        if (T* object = dynamic_cast<T*>(node))
            objects[object->objectName().toStdString()] = object;
    return objects;
}

// The combinations the builders make.

template class PathPart<NonePathValues>;
template class PathPart<ModelFramePathValues>;
template class PathPart<ViewFramePathValues>;
template class PathPart<FrameRigidValues>;
template class PathPart<RenderingPathValues>;

template class FixedDirPart<NonePathValues>;
template class FixedDirPart<ModelFramePathValues>;
template class FixedDirPart<ViewFramePathValues>;
template class FixedDirPart<FrameRigidValues>;
template class FixedDirPart<RenderingPathValues>;

template class ManagerCacheDirPart<NonePathValues, Node>;
template class ManagerCacheDirPart<ModelFramePathValues, Node>;
template class ManagerCacheDirPart<ModelFramePathValues, Manager>;
template class ManagerCacheDirPart<ViewFramePathValues, Node>;

template class ObjectCacheDirPart<NonePathValues>;
template class ObjectCacheDirPart<ModelFramePathValues>;
template class ObjectCacheDirPart<ViewFramePathValues>;
template class ObjectCacheDirPart<FrameRigidValues>;
template class ObjectCacheDirPart<RenderingPathValues>;

template class SubdirPart<ViewFramePathValues>;
template class ObjectNameDirPart<ViewFramePathValues>;
template class ValueBasedDirPart<FrameRigidValues, SphRigid, &FrameRigidValues::rigid>;
template class ValueBasedDirPart<RenderingPathValues, Camera, &RenderingPathValues::camera>;

template class FilePart<NonePathValues>;
template class FilePart<ModelFramePathValues>;
template class FilePart<ViewFramePathValues>;
template class FilePart<FrameRigidValues>;
template class FilePart<RenderingPathValues>;
template class SingleFilePart<NonePathValues>;
template class FilenamePart<NonePathValues>;
template class ObjectFilenamePart<NonePathValues>;
template class FrameFilenamePart<ModelFramePathValues>;
template class FrameFilenamePart<ViewFramePathValues>;
template class FrameFilenamePart<RenderingPathValues>;
template class FrameObjectNameFilenamePart<ModelFramePathValues>;

template std::map<std::string, SphRigid*> getObjectLookupMap<SphRigid>(const Scene*);
template std::map<std::string, Camera*> getObjectLookupMap<Camera>(const Scene*);

} // namespace Merix::Core::Storage
