#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QObject>

namespace Merix::Core {

/// Holder of the library's scoped enumerations, so that the meta-object system knows their keys
/// (scene files store key names). No properties or methods of its own.
class Constants : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    /// The process-wide instance, for code that wants an object of the class (its meta-object); made on
    /// first use, without parent, and destroyed at process exit.
    static Constants* Instance();

    /// Kinds of physical objects, single bits: managers are told of each created or deleted object
    /// with its kind, and colliders subscribe objects by it. Bits 8 and 32 are unused.
    enum class ObjectType {
        ObjectNone = 0,
        ObjectExperimental = 1,
        ObjectParticleFluid = 2,
        ObjectParticleRigid = 4,
        ObjectSimulationBoundary = 16,
        ObjectCollider = 64,
        ObjectMeshing = 128,
        ObjectMaterial = 256,
        ObjectSecondaryParticles = 512,
        ObjectParticleSource = 1024,
        ObjectTransform = 2048,
    };
    Q_ENUM(ObjectType)

    enum class ReturnType {
        ReturnFail = 0,
        ReturnSuccess = 1,
        ReturnNotChanged = 2,
        ReturnFileNotFound = 3,
        ReturnCannotOpenFile = 4,
        ReturnBufferInUse = 5,
        ReturnBufferUnavailable = 6,
        ReturnAborted = 7,
    };
    Q_ENUM(ReturnType)

    /// How a node is initialised: made from nothing (it also receives default connections) or with
    /// settings copied or read from elsewhere. Not stored, so not one of the meta-object's enumerations.
    enum class InitMode {
        New = 0,
        FromData = 1,
    };

    enum class MeshExportFormats {
        Obj = 0,
        Ply_Ascii = 1,
        Ply_Binary = 2,
        Collada = 3,
        AssBin = 4,
    };
    Q_ENUM(MeshExportFormats)

    enum class CameraUpAxis {
        AXIS_Y = 0,
        AXIS_Z = 1,
    };
    Q_ENUM(CameraUpAxis)

    /// Interpolation curve kinds of keyframes: a plain enumeration with fixed numbers (archived key
    /// copies store the number; any stored number stays representable). Not one of the meta-object's
    /// enumerations: files name curves by their own names.
    enum CurveType : int {
        Linear = 0,
        QuadraticIncrease = 1,
        QuadraticDecrease = 2,
        CubicIncrease = 3,
        CubicDecrease = 4,
        Sinusoidal = 5,
        SinusoidalDecrease = 6,
        SinusoidalIncrease = 7,
        Step = 8,
        Spline = 9,
    };
};

} // namespace Merix::Core
