#pragma once

#include "core/storage/storage_path_values.h"

#include <map>
#include <string>

namespace Merix::Core {
class Manager;
class Node;
class Scene;
} // namespace Merix::Core

// The path parts of the storage items. Instantiated for the path-values records in storage_path_parts.cpp.

namespace Merix::Core::Storage {

/// A directory whose text does not depend on the values; the walk changes into it when it exists.
template <class PathValues>
class FixedDirPart : public PathPart<PathValues>
{
public:
    using typename PathPart<PathValues>::Position;
    using typename PathPart<PathValues>::Flags;
    using typename PathPart<PathValues>::Callback;

    void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
    QString getPart(const PathValues& values) const override;
    bool isDir() const override;
    /// The directory text, ending with "/"; may span several levels.
    virtual QString getFixedPart() const = 0;
};

/// The directory of a manager: the manager's own, or that of the manager that owns the node. A node without a
/// manager has no manager directory (critical message and std::runtime_error "Manager not set!").
template <class PathValues, class Owner>
class ManagerCacheDirPart : public FixedDirPart<PathValues>
{
public:
    explicit ManagerCacheDirPart(const Owner* owner);
    QString getFixedPart() const override;

private:
    const Owner* m_owner;
};

/// "<manager directory><node name>/".
template <class PathValues>
class ObjectCacheDirPart : public FixedDirPart<PathValues>
{
public:
    explicit ObjectCacheDirPart(const Node* owner);
    QString getFixedPart() const override;

private:
    const Node* m_owner;
};

/// "<name>/".
template <class PathValues>
class SubdirPart : public FixedDirPart<PathValues>
{
public:
    explicit SubdirPart(QString name);
    QString getFixedPart() const override;

private:
    QString m_name;
};

/// "<node name>/".
template <class PathValues>
class ObjectNameDirPart : public FixedDirPart<PathValues>
{
public:
    explicit ObjectNameDirPart(const Node* owner);
    QString getFixedPart() const override;

private:
    const Node* m_owner;
};

/// A directory named after the scene object held in the values (`Field` of the record); the walk follows only
/// directories that bear the name of a current object of type `Lookup` in the owner's scene.
template <class PathValues, class Lookup, Lookup* PathValues::*Field>
class ValueBasedDirPart : public PathPart<PathValues>
{
public:
    using typename PathPart<PathValues>::Position;
    using typename PathPart<PathValues>::Flags;
    using typename PathPart<PathValues>::Callback;

    explicit ValueBasedDirPart(const Node* owner);
    void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
    /// Needs the record's object.
    QString getPart(const PathValues& values) const override;
    bool isFixedPart() const override;
    bool isDir() const override;

private:
    const Node* m_owner;
};

class RigidNameDirPart : public ValueBasedDirPart<FrameRigidValues, SphRigid, &FrameRigidValues::rigid>
{
public:
    using ValueBasedDirPart::ValueBasedDirPart;
    QString previewPart() const override;
};

class CameraNameDirPart : public ValueBasedDirPart<RenderingPathValues, Camera, &RenderingPathValues::camera>
{
public:
    using ValueBasedDirPart::ValueBasedDirPart;
    QString previewPart() const override;
};

/// Base of the file-name parts.
template <class PathValues>
class FilePart : public PathPart<PathValues>
{
public:
    bool isDir() const override;
};

/// A file name that the values do not change: the walk tests the one name.
template <class PathValues>
class SingleFilePart : public FilePart<PathValues>
{
public:
    using typename PathPart<PathValues>::Position;
    using typename PathPart<PathValues>::Flags;
    using typename PathPart<PathValues>::Callback;

    void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
};

/// A fixed file name.
template <class PathValues>
class FilenamePart : public SingleFilePart<PathValues>
{
public:
    explicit FilenamePart(QString name);
    QString getPart(const PathValues& values) const override;

private:
    QString m_name;
};

/// "<node name>.<extension>".
template <class PathValues>
class ObjectFilenamePart : public SingleFilePart<PathValues>
{
public:
    ObjectFilenamePart(const Node* owner, QString extension);
    QString getPart(const PathValues& values) const override;

private:
    const Node* m_owner;
    QString m_extension;
};

/// "<prefix><frame>.<extension>", the frame six digits wide, filled with "0".
template <class PathValues>
class FrameFilenamePart : public FilePart<PathValues>
{
public:
    using typename PathPart<PathValues>::Position;
    using typename PathPart<PathValues>::Flags;
    using typename PathPart<PathValues>::Callback;

    FrameFilenamePart(QString extension, QString prefix);
    void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
    QString getPart(const PathValues& values) const override;
    QString previewPart() const override;
    bool isFixedPart() const override;

private:
    QString m_extension;
    QString m_prefix;
};

/// "<node name>_<frame>.<extension>".
template <class PathValues>
class FrameObjectNameFilenamePart : public FilePart<PathValues>
{
public:
    using typename PathPart<PathValues>::Position;
    using typename PathPart<PathValues>::Flags;
    using typename PathPart<PathValues>::Callback;

    FrameObjectNameFilenamePart(const Node* owner, QString extension);
    void descend(const QDir& dir, Position position, PathValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
    QString getPart(const PathValues& values) const override;
    QString previewPart() const override;
    bool isFixedPart() const override;

private:
    const Node* m_owner;
    QString m_extension;
};

/// "<frame>_<rigid name>.<extension>"; needs the record's rigid.
class FrameRigidNameFilenamePart : public FilePart<FrameRigidValues>
{
public:
    FrameRigidNameFilenamePart(QString extension, const Node* owner);
    void descend(const QDir& dir, Position position, FrameRigidValues& values, Flags& fixed, const Callback& callback,
        ProgressInterface* progress) const override;
    QString getPart(const FrameRigidValues& values) const override;
    QString previewPart() const override;
    bool isFixedPart() const override;

private:
    QString m_extension;
    const Node* m_owner;
};

/// Changes a copy of `dir` into `name` and, when that directory exists, hands on to the part at `next`.
template <class PathValues>
void descendIfDirExists(QDir dir, const QString& name, typename PathPart<PathValues>::Position next, PathValues& values,
    FixedFlags<PathValues>& fixed, const typename PathPart<PathValues>::Callback& callback,
    ProgressInterface* progress);

/// The scene's objects of type `T` by name (UTF-8 bytes), filled in ascending unique id, so that among objects of
/// one name the one with the highest id remains. Empty without a scene.
template <class T>
std::map<std::string, T*> getObjectLookupMap(const Scene* scene);

/// The frame number as file names carry it: six digits, filled with "0"; longer numbers in full.
QString frameText(int32_t frame);

} // namespace Merix::Core::Storage
