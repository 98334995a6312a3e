#include "core/scene/factory_catalogue.h"

#include "core/distribution/mpi_domain.h"
#include "core/domains/box_domain.h"
#include "core/domains/cylindrical_domain.h"
#include "core/domains/maximum_velocity_condition.h"
#include "core/domains/outflow_domain.h"
#include "core/domains/periodic_boundary_plane.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/air_pressure.h"
#include "core/fields/drag_force.h"
#include "core/fields/gravity.h"
#include "core/fields/point_cloud_resource.h"
#include "core/fields/rotational_force.h"
#include "core/geometry/mesh_resource.h"
#include "core/io/vdafs_resource.h"
#include "core/meshing/dual_contouring_mesher.h"
#include "core/objects/object_group.h"
#include "core/objects/statistic_resource.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/texture_material.h"
#include "core/rendering/volumetric_material.h"
#include "core/sensors/deleted_particles_visualizer.h"
#include "core/sensors/distance_sensor.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_field.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/porosity_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/single_particle_tracker.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/vector_field_visualizer.h"
#include "core/sensors/velocity_projection_field.h"
#include "core/sensors/volume_sensor.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_area_source_backplane.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_capsule.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_cylinder.h"
#include "core/solids/sph_file_rigid.h"
#include "core/solids/sph_plane.h"
#include "core/solids/sph_porous_rigid.h"
#include "core/solids/sph_sphere.h"
#include "core/solvers/boundary_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_void_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/area_source.h"
#include "core/sources/solid_volume_source.h"
#include "core/sources/volume_source.h"

#include <memory>

namespace Merix::Core {

// The company name that the scene files and hosts show as the maker of every built-in class.
QString builtInFactoryVendor()
{
    return QStringLiteral("TALMOR");
}

template <class Base>
QString CatalogueFactory<Base>::pluginName() const
{
    return QString::fromUtf8(m_description.pluginName);
}

template <class Base>
Version CatalogueFactory<Base>::pluginVersion() const
{
    return Version(m_description.major, m_description.minor, m_description.patch);
}

template <class Base>
QString CatalogueFactory<Base>::pluginVendor() const
{
    return builtInFactoryVendor();
}

template <class Base>
QString CatalogueFactory<Base>::pluginHelp() const
{
    return QString::fromUtf8(m_description.help);
}

template <class Base>
Constants::ObjectType CatalogueFactory<Base>::pluginType() const
{
    return m_description.pluginType;
}

template <class Base>
QString CatalogueFactory<Base>::pluginInherits() const
{
    return QString::fromUtf8(m_description.inherits);
}

template <class Base>
QString CatalogueFactory<Base>::objectName() const
{
    return QString::fromUtf8(m_description.objectName);
}

template <class Base>
bool CatalogueFactory<Base>::showInAddMenu() const
{
    return (m_description.flags & kNotInMenu) == 0;
}

template <class Base>
bool CatalogueFactory<Base>::isExperimental() const
{
    return (m_description.flags & kExperimental) != 0;
}

template <class Base>
bool CatalogueFactory<Base>::isInternal() const
{
    return (m_description.flags & kInternal) != 0;
}

template <class Base>
ObjectType CatalogueFactory<Base>::objectType() const
{
    return m_description.category;
}

template class CatalogueFactory<PluginFactory>;
template class CatalogueFactory<ColliderFactory>;

#define MERIX_DEFINE_FACTORY_DESCRIPTION(                                                                              \
    FACTORY, CREATES, KIND, PLUGIN, OBJECT, INHERITS, TYPE, CATEGORY, FLAGS, MAJOR, MINOR, PATCH, HELP)                \
    const FactoryDescription k##FACTORY { PLUGIN, OBJECT, INHERITS, Constants::ObjectType::TYPE, CATEGORY, FLAGS,      \
        MAJOR, MINOR, PATCH, HELP };
MERIX_FOR_EACH_BUILT_IN_FACTORY(MERIX_DEFINE_FACTORY_DESCRIPTION)
#undef MERIX_DEFINE_FACTORY_DESCRIPTION

#define MERIX_DEFINE_FACTORY_Own(FACTORY, CREATES)
#define MERIX_DEFINE_FACTORY_Plain(FACTORY, CREATES)                                                                   \
    FACTORY::FACTORY()                                                                                                 \
        : CatalogueFactory(k##FACTORY)                                                                                 \
    { }                                                                                                                \
    Object* FACTORY::createInstance()                                                                                  \
    {                                                                                                                  \
        return std::make_unique<CREATES>(this).release();                                                              \
    }
#define MERIX_DEFINE_FACTORY(FACTORY, CREATES, KIND, ...) MERIX_DEFINE_FACTORY_##KIND(FACTORY, CREATES)
MERIX_FOR_EACH_BUILT_IN_FACTORY(MERIX_DEFINE_FACTORY)
#undef MERIX_DEFINE_FACTORY
#undef MERIX_DEFINE_FACTORY_Plain
#undef MERIX_DEFINE_FACTORY_Own

} // namespace Merix::Core
