#pragma once

#include "core/units/categorized_unit.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace Merix::Core {

class IndexedTriMeshData;
class Node;
class Scene;
class Spatial;

/// Turns a loaded mesh file into scene objects, named from the file's base name with every "." as "_".
/// Without a resource: one "Mesh" solid scaled from `unit` to metres (the file is always taken as one
/// mesh). With a resource: a "Mesh resource" in `unit` and one "Mesh" solid per output slot, connected to
/// it and optionally members of a new "Group". Created objects are appended to `createdNodes` and the solids
/// to `createdSpatials` (either may be null), in creation order. False when the single solid or the
/// resource could not be made, or the resource offers no mesh (it is then deleted again).
bool import_assimp(Scene& scene, const IndexedTriMeshData& data, bool createResource, bool asSingleMesh,
    bool createGroup, const Units::CategorizedUnit<units::category::length_unit>& unit, QList<Node*>* createdNodes,
    QList<Spatial*>* createdSpatials);

/// Creates a "Transform group" named `name` + "_TransformGroup" ("" stays "") and makes it the transform
/// parent of every spatial; the group is appended to `createdNodes` (may be null). Nothing is connected when
/// the scene does not create the group.
void create_transform_group(Scene& scene, QList<Spatial*> spatials, QList<Node*>* createdNodes, const QString& name);

} // namespace Merix::Core
