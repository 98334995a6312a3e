// The mesher's files: the per-frame mesh files in the object's cache directory, and meshing a sequence of
// frames of the liquid.

#include "core/meshing/dual_contouring_mesher.h"

#include "core/context/frame_synchronizer.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/storage/storage_item.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <cmath>

namespace Merix::Core {

bool DualContouringMesher::saveMeshForFrame(int frame, bool reportMissingMesh)
{
    if (mesh().getNumTriangles() == 0) {
        if (reportMissingMesh)
            qCritical("Could not save mesh, because mesh does not exist currently.");
        return false;
    }
    const QString path = m_meshStorageItem->absolutePath({ frame });
    // An empty path (a scene without a cache directory) would name a file in the working directory.
    if (!path.isEmpty() && FileSystemHelper::ensureDirForFile(path) && mesh().saveToFile(path, meshExportFormat())) {
        updateFrameCachingInformation(frame);
        return true;
    }
    qCritical() << "[JXMeshConstructor::meshCurrentFrame] Could not save mesh " << path << ".";
    return false;
}

void DualContouringMesher::saveCurrentMesh()
{
    saveMeshForFrame(getCurrentObjectFrame(), true);
}

Constants::ReturnType DualContouringMesher::saveFrameData(const SceneState&)
{
    // A mesh without triangles is no failure: there is nothing to write.
    if (mesh().getNumTriangles() == 0 || saveMeshForFrame(getCurrentObjectFrame(), false))
        return Constants::ReturnType::ReturnSuccess;
    // A mesh that has its place and did not reach it is no saved frame: the pass stops with its path.
    const QString path = m_meshStorageItem->absolutePath({ getCurrentObjectFrame() });
    if (!path.isEmpty())
        throwCritical<FileIOException>(QStringLiteral("The mesh \"%1\" of \"%2\" could not be written (the message "
                                                      "before tells why).")
                                           .arg(path, objectName())
                                           .toStdString());
    return Constants::ReturnType::ReturnFail;
}

Constants::ReturnType DualContouringMesher::loadFrameData(const SceneState&)
{
    const QString path = m_meshStorageItem->absolutePath({ getCurrentObjectFrame() });
    mesh().resize(0, 0);
    bool loaded = false;
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        QString cause;
        loaded = mesh().loadFromFile(path, false, &cause);
        // Only meshes with triangles are saved: a stored mesh without any was damaged.
        if (loaded && mesh().getNumTriangles() == 0)
            cause = QStringLiteral("The mesh file holds no triangles.");
        if (!cause.isEmpty()) {
            // The frame is refused by the scene as a whole, never shown without its surface.
            mesh().resize(0, 0);
            loaded = false;
            const QString message = QStringLiteral("Error while reading file: ") + path + QStringLiteral(": ") + cause;
            qCritical().noquote() << message;
            if (const SceneContext* owner = sceneContext())
                owner->noteUnreadableFrame(message);
        }
    }
    updateMeshSizeStatistics();
    return loaded && mesh().getNumTriangles() > 0 ? Constants::ReturnType::ReturnSuccess
                                                  : Constants::ReturnType::ReturnFail;
}

void DualContouringMesher::setSceneTime(double time)
{
    SceneState& state = sceneContext()->sceneState();
    if (time != state.m_time || std::isnan(time) || std::isnan(state.m_time)) {
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = time;
    }
    state.m_timeValid = true;
}

void DualContouringMesher::meshSequence(int startFrame, int endFrame, ProgressInterface* pProgress)
{
    SceneContext* owner = sceneContext();
    if (!owner) {
        qWarning().noquote() << QStringLiteral("%1 cannot mesh a sequence outside a scene.").arg(objectName());
        return;
    }
    // The liquid's frames are loaded into its columns here, past the handler's frame loads.
    if (FrameSynchronizer* handler = owner->frameSynchronizer())
        handler->refuseWhileColumnsViewed();
    const double restoredTime = owner->sceneState().m_time;
    if (!m_fluid) {
        qWarning().noquote() << QStringLiteral("%1 cannot mesh the sequence of frames %2 to %3: no liquid is "
                                               "connected to its particle input.")
                                    .arg(objectName())
                                    .arg(startFrame)
                                    .arg(endFrame);
    } else {
        // A counter that stops at the last frame cannot wrap past the largest one.
        for (int frame = startFrame; frame <= endFrame; ++frame) {
            if (!announceFrame(pProgress, QStringLiteral("Meshing sequence"), startFrame, endFrame, frame))
                break;
            setSceneTime(objectFrameMapper().computeFrameTime(frame));
            // A liquid that already holds the frame answers ReturnNotChanged: it is meshed as it is.
            if (m_fluid->loadFrameDataIfNecessary(false) != Constants::ReturnType::ReturnNotChanged)
                m_fluid->loadFrameData(owner->sceneState());
            update();
            saveMeshForFrame(frame, true);
            if (frame == endFrame)
                break;
        }
    }
    setSceneTime(restoredTime);
    if (FrameSynchronizer* handler = owner->frameSynchronizer())
        handler->forceFrameSynchronization();
}

void DualContouringMesher::meshSequence(int startFrame, int endFrame)
{
    meshSequence(startFrame, endFrame, nullptr);
}

} // namespace Merix::Core
