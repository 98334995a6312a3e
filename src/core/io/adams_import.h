#pragma once

#include "core/utility/math/euler.h"

#include <QtCore/QString>

#include <utility>
#include <vector>

namespace Merix::Core {

class ProgressInterface;
class Scene;
class Spatial;
class SphFileRigid;

/// Turns a multibody export folder into moving solids: one "Mesh" solid per file of "<folder>/meshes", its motion
/// from "<folder>/animation/<body>.csv" when present, otherwise from the seven kinematics text files of the body
/// (x_, y_, z_<body>_Position.txt, x_, y_, z_<body>_Orientation.txt for the rotation axis and
/// angle_<body>_Orientation.txt in degrees), read line by line in step. The body name is the mesh file's name up
/// to its first ".". The host fills the settings before calling `import`; the importer keeps no state.
class AdamsImport
{
public:
    /// Added to every imported time, after `timeFactor`.
    double timeOffset = 0.0;
    /// Uniform scale given to every imported solid.
    float scale = 1.0f;
    /// Applied to every imported position (the file's length unit to metres).
    float positionFactor = 1.0f;
    float timeFactor = 1.0f;
    /// Puts all solids under one new transform group named "TransformGroup".
    bool createTransformGroup = false;
    /// The smoothed flag of the key sequences written.
    bool smoothKeyframes = false;
    /// Where the solids are created; not owned.
    Scene* scene = nullptr;

    /// Imports `folder`; the solids and the group, if any, are appended to `created`. Throws FileNotFoundError
    /// for a missing mesh folder or one without mesh files, before anything is created.
    void import(const QString& folder, std::vector<Spatial*>& created, ProgressInterface* progress) const;
    /// Creates the solid of one mesh file of "<folder>/meshes": its body name and the solid, or an empty name
    /// and null when the file has gone or the scene creates no solid.
    std::pair<QString, SphFileRigid*> importObject(const QString& fileName, const QString& folder) const;
    /// Lays down the motion of one body from its table or its kinematics files.
    void loadAndSetKeyframes(SphFileRigid* solid, const QString& body, const QString& folder) const;
    /// Reads the seven kinematics files of `body` in `animationFolder` into locked key sequences; a missing
    /// file is reported and leaves the sequences empty.
    void loadKinematicsFiles(SphFileRigid* solid, const QString& body, const QString& animationFolder) const;

    /// Euler angles (degrees) of a rotation by `angle` degrees about `axis`. A coordinate axis keeps the angle
    /// as written, also beyond ±180°; other axes go through a quaternion. Throws std::runtime_error (with a
    /// critical message) for a zero axis whose quaternion has no length.
    static Math::eulerf orientationFromAxisAngle(float ax, float ay, float az, float angle);
};

} // namespace Merix::Core
