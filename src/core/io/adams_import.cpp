#include "core/io/adams_import.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/scene/scene.h"
#include "core/solids/sph_file_rigid.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_path.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr const char* kSequenceNames[6]
    = { "positionX", "positionY", "positionZ", "orientationPHI", "orientationTHETA", "orientationPSI" };

/// Component by component |u − v| · 100000 ≤ min(|u|, |v|): a 0 must be met exactly, a 1 within 1e-5.
bool fuzzyEqual(const float (&u)[3], float x, float y, float z)
{
    const float v[3] = { x, y, z };
    for (int i = 0; i < 3; ++i)
        if (std::abs(u[i] - v[i]) * 100000.0f > std::min(std::abs(u[i]), std::abs(v[i])))
            return false;
    return true;
}

float sign(float value)
{
    return value > 0.0f ? 1.0f : (value < 0.0f ? -1.0f : 0.0f);
}

float readFloat(const QString& token)
{
    return token.toFloat();
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

Math::eulerf AdamsImport::orientationFromAxisAngle(float ax, float ay, float az, float angle)
{
    const float magnitudes[3] = { std::abs(ax), std::abs(ay), std::abs(az) };
    if (fuzzyEqual(magnitudes, 1.0f, 0.0f, 0.0f))
        return { sign(ax) * angle, 0.0f, 0.0f };
    if (fuzzyEqual(magnitudes, 0.0f, 1.0f, 0.0f))
        return { 0.0f, sign(ay) * angle, 0.0f };
    if (fuzzyEqual(magnitudes, 0.0f, 0.0f, 1.0f))
        return { 0.0f, 0.0f, sign(az) * angle };

    double axis[3] = { ax, ay, az };
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length > 0.0)
        for (double& component : axis)
            component /= length;
    const double half = angle * 0.017453292 / 2.0;
    const double s = std::sin(half);
    Math::quatd q(std::cos(half), axis[0] * s, axis[1] * s, axis[2] * s);
    const double norm = std::sqrt(q.w() * q.w() + q.x() * q.x() + q.y() * q.y() + q.z() * q.z());
    if (norm < 1e-6)
        throwCritical<std::runtime_error>("Cannot normalize a zero quaternion!");
    if (std::abs(norm - 1.0) >= 1e-6)
        q = Math::quatd(q.w() / norm, q.x() / norm, q.y() / norm, q.z() / norm);
    const Math::eulerd angles = Math::RotationUtils::eulerAnglesFromQuaternion(q);
    return { static_cast<float>(angles.phi()), static_cast<float>(angles.theta()), static_cast<float>(angles.psi()) };
}

void AdamsImport::import(const QString& folder, std::vector<Spatial*>& created, ProgressInterface* progress) const
{
    const QString meshFolder = folder + QStringLiteral("/meshes");
    const QDir meshDir(meshFolder);
    if (!meshDir.exists())
        throw FileNotFoundError(
            (QStringLiteral("Animation import: Could not open mesh-folder ") + quoted(meshFolder) + QStringLiteral("."))
                .toStdString());
    const QFileInfoList files = meshDir.entryInfoList(IndexedTriMesh::supportedFileTypes(),
        QDir::Files | QDir::NoSymLinks | QDir::Readable | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    if (files.isEmpty())
        throw FileNotFoundError((QStringLiteral("Animation import: No mesh files found in folder ") + quoted(meshFolder)
            + QStringLiteral("."))
                                    .toStdString());

    const int n = static_cast<int>(files.size());
    if (progress) {
        progress->setProgressRange(0, 2 * n);
        progress->setProgressText(QStringLiteral("Loading meshes..."));
    }
    std::vector<std::pair<QString, SphFileRigid*>> kept;
    for (int i = 0; i < n; ++i) {
        const auto imported = importObject(files[i].fileName(), folder);
        if (imported.second) {
            created.push_back(imported.second);
            kept.push_back(imported);
        }
        if (progress)
            progress->setProgress(i);
    }

    if (progress) {
        progress->setProgressText(QStringLiteral("Loading animations..."));
        progress->setProgressRange(0, n + static_cast<int>(kept.size()));
    }
    for (const auto& [body, solid] : kept) {
        loadAndSetKeyframes(solid, body, folder);
        solid->setScale(Math::vec3d(scale, scale, scale));
        if (progress)
            progress->incrementProgress(1);
    }

    if (!createTransformGroup || created.empty() || !scene)
        return;
    auto* group = dynamic_cast<Spatial*>(scene->createObject(
        QStringLiteral("Transform group"), QStringLiteral("TransformGroup"), Constants::InitMode::FromData, 0));
    if (!group)
        return;
    for (Spatial* child : created) {
        ConnectionSlotInterface::connect(&group->transformOutputSlot(), &child->transformInputSlot());
        scene->changeFlag().setDirty();
        Q_EMIT scene->sceneChanged();
    }
    created.push_back(group);
}

std::pair<QString, SphFileRigid*> AdamsImport::importObject(const QString& fileName, const QString& folder) const
{
    const QString path = folder + QStringLiteral("/meshes/") + fileName;
    if (!scene || !QFileInfo::exists(path))
        return {};
    const QString body = fileName.section(QLatin1Char('.'), 0, 0);
    auto* solid = dynamic_cast<SphFileRigid*>(
        scene->createObject(QStringLiteral("Mesh"), body, Constants::InitMode::FromData, 0));
    if (!solid)
        return {};
    solid->setObjFile(FilePath(QFileInfo(path).absoluteFilePath()));
    scene->makeNodeDefaultConnections(solid, true);
    return { body, solid };
}

void AdamsImport::loadAndSetKeyframes(SphFileRigid* solid, const QString& body, const QString& folder) const
{
    const QString animationFolder = folder + QStringLiteral("/animation/");
    const QString table = animationFolder + body + QStringLiteral(".csv");
    if (QFileInfo::exists(table)) {
        Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(solid);
        KeyframeManager::importKeyframesFromCSV(solid, table, keyframes, static_cast<float>(timeOffset), timeFactor);
        for (int i = 0; i < 3; ++i) {
            const std::shared_ptr<KeySequence> sequence
                = keyframes->getKeySequence(QString::fromLatin1(kSequenceNames[i]));
            if (!sequence)
                continue;
            sequence->setSmoothed(smoothKeyframes);
            // A copy: rewriting a key replaces it in the sequence's list.
            const std::vector<std::shared_ptr<Keyframe>> keys = sequence->keys();
            for (const auto& key : keys) {
                QVariant value(key->value().toDouble() * positionFactor);
                value.convert(key->value().userType());
                sequence->createOrOverwriteKeyframe(key->time(), value, 1e-6);
            }
        }
    } else {
        loadKinematicsFiles(solid, body, animationFolder);
    }
    solid->loadFrameDataIfNecessary(true);
    solid->updateProperties();
}

void AdamsImport::loadKinematicsFiles(SphFileRigid* solid, const QString& body, const QString& animationFolder) const
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(solid);
    std::array<std::shared_ptr<KeySequence>, 6> sequences;
    for (int i = 0; i < 6; ++i) {
        sequences[i] = keyframes->getOrCreateKeySequence(solid, QString::fromLatin1(kSequenceNames[i]));
        sequences[i]->setSmoothed(smoothKeyframes);
        sequences[i]->setLocked(true);
    }

    // x, y, z position, x, y, z axis, angle: sample k is line k of every file.
    const QString names[7] = { QStringLiteral("x_%1_Position.txt"), QStringLiteral("y_%1_Position.txt"),
        QStringLiteral("z_%1_Position.txt"), QStringLiteral("x_%1_Orientation.txt"),
        QStringLiteral("y_%1_Orientation.txt"), QStringLiteral("z_%1_Orientation.txt"),
        QStringLiteral("angle_%1_Orientation.txt") };
    std::array<std::unique_ptr<QFile>, 7> files;
    std::array<std::unique_ptr<QTextStream>, 7> streams;
    for (int i = 0; i < 7; ++i) {
        files[i] = std::make_unique<QFile>();
        const QString path = animationFolder + names[i].arg(body);
        FileReadRefusal refusal;
        if (!openDataFile(*files[i], path, QIODevice::ReadOnly | QIODevice::Text, &refusal)) {
            if (refusal.notRegular)
                qWarning().noquote()
                    << QStringLiteral("The animation data file \"%1\" is not read: %2").arg(path, refusal.cause);
            qWarning() << "Did not find animation data for " << solid->objectName() << " in folder " << animationFolder
                       << ".";
            return;
        }
        // A file of holes or zero bytes would be one endless line to the line reader.
        if (const QString cause = notTextCause(*files[i]); !cause.isEmpty()) {
            qWarning().noquote() << QStringLiteral("The animation data file \"%1\" is not read: %2").arg(path, cause);
            return;
        }
        streams[i] = std::make_unique<QTextStream>(files[i].get());
    }

    const auto anyAtEnd = [&] {
        for (const auto& stream : streams)
            if (stream->atEnd())
                return true;
        return false;
    };
    std::array<QStringList, 7> tokens;
    while (!anyAtEnd()) {
        bool complete = true;
        for (int i = 0; i < 7; ++i) {
            tokens[i] = streams[i]->readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            complete = complete && !tokens[i].isEmpty();
        }
        if (!complete)
            continue;
        const float values[7]
            = { readFloat(tokens[0].last()) * positionFactor, readFloat(tokens[1].last()) * positionFactor,
                  readFloat(tokens[2].last()) * positionFactor, readFloat(tokens[3].last()),
                  readFloat(tokens[4].last()), readFloat(tokens[5].last()), readFloat(tokens[6].last()) };
        const Math::eulerf angles = orientationFromAxisAngle(values[3], values[4], values[5], values[6]);
        const double time = timeFactor * tokens[0].first().toDouble() + timeOffset;
        for (int i = 0; i < 3; ++i) {
            sequences[i]->createKeyframe(time, QVariant(values[i]));
            sequences[3 + i]->createKeyframe(time, QVariant(angles[i]));
        }
    }
}

} // namespace Merix::Core
