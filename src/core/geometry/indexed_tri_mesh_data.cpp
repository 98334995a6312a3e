#include "core/geometry/indexed_tri_mesh_data.h"

#include "core/utility/exceptions.h"

#include <QtCore/QFileInfo>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>

namespace Merix::Core {

IndexedTriMeshData::IndexedTriMeshData(const QString& fileName, bool triangulate)
    : m_FileName(fileName)
{
    const QFileInfo info(fileName);
    if (fileName.isEmpty() || !info.exists() || !info.isFile())
        throw FileNotFoundError((fileName + " not found").toStdString());

    m_Importer = std::make_unique<Assimp::Importer>();
    const unsigned int flags = triangulate ? aiProcess_Triangulate : 0u;
    const aiScene* scene = m_Importer->ReadFile(fileName.toLocal8Bit().constData(), flags);
    if (!scene) {
        QString message = "Cannot load the triangle mesh with file " + fileName + ".\n"
            + QString::fromUtf8(m_Importer->GetErrorString());
        if (std::any_of(fileName.begin(), fileName.end(), [](QChar c) { return c.unicode() >= 128; }))
            message += "\nThe filename contains non-ascii characters which can cause problems on some platform "
                       "for importing 3d models.";
        throw InvalidFileError(message.toStdString());
    }
    if (scene->mNumMeshes == 0 || !scene->mMeshes)
        throw InvalidFileError(("No mesh found in file " + fileName + ".").toStdString());
}

IndexedTriMeshData::~IndexedTriMeshData() = default;

const aiScene* IndexedTriMeshData::scene() const
{
    return m_Importer->GetScene();
}

std::vector<std::string> IndexedTriMeshData::groups() const
{
    const aiScene* imported = scene();
    std::vector<std::string> names;
    names.reserve(imported->mNumMeshes);
    for (unsigned int i = 0; i < imported->mNumMeshes; ++i)
        names.emplace_back(imported->mMeshes[i]->mName.C_Str());
    return names;
}

} // namespace Merix::Core
