#include "core/io/alembic_import.h"

#include "core/geometry/alembic/alembic_interface.h"
#include "core/scene/scene.h"
#include "core/solids/alembic_rigid.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

namespace Merix::Core {

bool AlembicImport::import(QList<Spatial*>& createdObjects, const QString& fileName, const QStringList& importNames,
    const QStringList& destinationNames, const QStringList& objectPaths, ProgressInterface* progress)
{
    const QFileInfo info(fileName);
    if (!info.exists() || !info.isFile()) {
        qCritical() << "File" << fileName << "was not found.";
        return false;
    }
    m_fileName = fileName;
    qInfo() << "Import of Alembic file " << fileName;
    const Abc::IObject top = AlembicInterface::getTopObject(fileName);
    if (!top.valid())
        return false;
    if (!setImportAndDestinationNames(importNames, destinationNames, objectPaths))
        return false;
    if (progress)
        progress->setProgressRange(0, static_cast<int>(m_importNames.size()));
    m_progressCounter = 0;
    importObject(createdObjects, top, true, progress);
    return true;
}

bool AlembicImport::setImportAndDestinationNames(
    const QStringList& importNames, const QStringList& destinationNames, const QStringList& objectPaths)
{
    m_importNames.clear();
    m_destinationNames.clear();
    if (importNames.isEmpty() || importNames.size() != destinationNames.size()
        || importNames.size() != objectPaths.size())
        return false;
    m_importNames = importNames;
    m_destinationNames = destinationNames;
    m_objectPaths = objectPaths;
    return true;
}

void AlembicImport::importObject(
    QList<Spatial*>& createdObjects, const Abc::IObject& object, bool recurse, ProgressInterface* progress)
{
    const qsizetype k = m_importNames.indexOf(QString::fromStdString(object.getName()));
    const bool polyMesh = object.getHeader().metaData.get("schema") == Abc::IPolyMeshSchema::kTitle;
    if (polyMesh && k >= 0) {
        auto* solid = dynamic_cast<AlembicRigid*>(m_scene.createObject(
            QStringLiteral("Alembic Mesh"), m_destinationNames[k], Constants::InitMode::FromData, 0));
        if (solid) {
            solid->setAlembicObjectPath(m_objectPaths[k]);
            solid->setObjFile(FilePath(m_fileName));
            solid->setLoadMeshSamples(Abc::IPolyMeshSchema(object).getNumSamples() > 1);
            m_scene.makeNodeDefaultConnections(solid, true);
            createdObjects.append(solid);
            if (progress)
                progress->setProgress(static_cast<int>(m_progressCounter));
            ++m_progressCounter;
        }
    }
    if (recurse)
        for (const Abc::IObject& child : AlembicInterface::getObjectChildren(object))
            importObject(createdObjects, child, true, progress);
}

} // namespace Merix::Core
