// "MetaUtil": generic access to a scene object's scripting-visible properties by Qt property index and value
// type. Values pass through QMetaProperty unchanged (no unit conversion); get_unit tells their unit.

#include "bindings.h"
#include "merixpy_state.h"
#include "object_handles.h"

#include "core/objects/node.h"
#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/plugin_factory.h"
#include "core/scene/scene.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/file_path.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <pybind11/stl.h>

#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

using Vec3 = std::tuple<double, double, double>;
using Sym6 = std::tuple<double, double, double, double, double, double>;
using Rgba = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>;

/// The object a script asked about. The scene owns it and may delete it at any time: the guarded pointer
/// turns a later use into the deleted-object error instead of a dangling access.
class MetaUtil
{
public:
    explicit MetaUtil(Object& object)
        : m_object(&object)
    { }

    Object& object() const
    {
        Object* object = m_object.data();
        if (!object)
            throw DeletedObjectError();
        checkSceneNotBusy(object);
        return *object;
    }

    /// The Qt property at `index`; an index outside the object's properties raises IndexError.
    QMetaProperty property(int index) const
    {
        const QMetaObject* meta = object().metaObject();
        if (index < 0 || index >= meta->propertyCount())
            throw py::index_error("Property index " + std::to_string(index) + " is out of range.");
        return meta->property(index);
    }

    /// The scripting metadata at `index` (checked as property()); null for a property registered without.
    const PropertyMetaInfo* info(int index) const
    {
        property(index);
        return std::as_const(object()).propertyMetaInfo(index);
    }

    QVariant read(int index) const { return property(index).read(&object()); }

    template <class T>
    T value(int index) const
    {
        return qvariant_cast<T>(read(index));
    }

    bool write(int index, const QVariant& value) const { return property(index).write(&object(), value); }

    template <class T>
    bool writeValue(int index, const T& value) const
    {
        return write(index, QVariant::fromValue(value));
    }

private:
    QPointer<Object> m_object;
};

/// Calls `visit(index, scriptingName)` for each visible property in index order until it returns true.
template <class F>
void forVisibleProperties(const Object& object, F&& visit)
{
    const bool advanced = MerixpyState::Instance().advancedProperties();
    const int count = object.metaObject()->propertyCount();
    for (int index = 0; index < count; ++index) {
        const PropertyMetaInfo* info = object.propertyMetaInfo(index);
        if (!info || !info->exposeToPython())
            continue;
        if (!advanced && info->m_Visibility == Visibility::Advanced)
            continue;
        if (visit(index, toUtf8(info->merixpyName())))
            return;
    }
}

std::vector<std::string> propertyNames(const MetaUtil& self)
{
    std::vector<std::string> names;
    forVisibleProperties(self.object(), [&](int, std::string name) {
        names.push_back(std::move(name));
        return false;
    });
    return names;
}

int propertyIndex(const MetaUtil& self, const std::string& name)
{
    int found = -1;
    forVisibleProperties(self.object(), [&](int index, const std::string& candidate) {
        if (candidate != name)
            return false;
        found = index;
        return true;
    });
    return found;
}

const PluginFactory* factoryOf(const Object& object, bool& isScene)
{
    const PluginFactory* factory = object.factory();
    isScene = !factory && dynamic_cast<const Scene*>(&object);
    return factory;
}

std::string pluginName(const MetaUtil& self)
{
    bool isScene = false;
    if (const PluginFactory* factory = factoryOf(self.object(), isScene))
        return toUtf8(factory->pluginName());
    return isScene ? "Scene" : "";
}

std::string category(const MetaUtil& self)
{
    bool isScene = false;
    if (const PluginFactory* factory = factoryOf(self.object(), isScene))
        return toUtf8(PluginFactory::categoryName(factory->objectType()));
    return isScene ? "Scene" : "";
}

std::string typeName(const MetaUtil& self, int index)
{
    const QMetaProperty property = self.property(index);
    if (property.isEnumType())
        return "enum";
    // The name the type is registered under ("vec3d"), not the spelling of the property's declaration
    // ("Merix::Math::vec3d"), so that the name selects its accessors.
    const char* registered = QMetaType::typeName(property.userType());
    const char* name = registered ? registered : property.typeName();
    return QString::fromLatin1(name).replace(QLatin1String("::"), QLatin1String("_")).toStdString();
}

std::string unitOf(const MetaUtil& self, int index)
{
    const PropertyMetaInfo* info = self.info(index);
    if (!info || !info->m_QuantityInfo.isInitialized())
        return "";
    return info->m_QuantityInfo.unit().abbreviation();
}

std::vector<std::string> grouping(const MetaUtil& self, int index)
{
    std::vector<std::string> groups;
    const PropertyMetaInfo* info = self.info(index);
    if (!info)
        return groups;
    const auto& map = self.object().propertyGroups();
    QString name = info->m_Group;
    // A chain never needs more steps than there are groups; the bound stops a parent cycle.
    for (auto it = map.find(name); it != map.end() && groups.size() <= std::size_t(map.size()); it = map.find(name)) {
        groups.push_back(toUtf8(name));
        name = it->parent;
    }
    return { groups.rbegin(), groups.rend() };
}

bool isWritable(const MetaUtil& self, int index)
{
    const QMetaProperty property = self.property(index);
    const PropertyMetaInfo* info = self.info(index);
    if (!info)
        return property.isWritable();
    if (!property.isWritable() && info->m_KeyframeInfo.mappedAgainstTime())
        return false;
    return info->isWritable();
}

std::string getEnum(const MetaUtil& self, int index)
{
    const PropertyMetaInfo* info = self.info(index);
    if (!info)
        return "";
    return info->m_EnumInfo.displayName(self.read(index).toInt());
}

bool setEnum(const MetaUtil& self, int index, const std::string& text)
{
    const PropertyMetaInfo* info = self.info(index);
    const QMetaProperty property = self.property(index);
    if (!info || !property.isEnumType())
        return false;
    const QMetaEnum enumerator = property.enumerator();
    for (int key = 0; key < enumerator.keyCount(); ++key) {
        const int value = enumerator.value(key);
        const char* keyName = enumerator.valueToKey(value);
        if ((keyName && text == keyName) || text == info->m_EnumInfo.displayName(value))
            return self.write(index, QVariant(value));
    }
    return false;
}

template <class V>
Vec3 vec3(const V& v)
{
    return { double(v[0]), double(v[1]), double(v[2]) };
}

bool setText(const MetaUtil& self, int index, const std::string& text)
{
    const QMetaProperty property = self.property(index);
    const QString value = fromUtf8(text);
    if (qstrcmp(property.name(), "objectName") == 0) {
        // Renaming follows the node's own rules (static nodes and taken names keep the old name).
        auto* node = dynamic_cast<Node*>(&self.object());
        if (!node)
            return false;
        node->setObjectName(value);
        return node->objectName() == value;
    }
    return self.write(index, QVariant(value));
}

} // namespace

void registerMetaUtil(py::module_& m, py::class_<Object, QObject>& objectClass)
{
    py::class_<MetaUtil> cls(m, "MetaUtil");
    cls.def_property_readonly("property_names", &propertyNames)
        .def_property_readonly("plugin_name", &pluginName)
        .def_property_readonly("category", &category)
        .def("property_index", &propertyIndex)
        .def("get_typename", &typeName)
        .def("get_unit", &unitOf)
        .def("get_tooltip",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info ? toUtf8(info->m_Description) : std::string();
            })
        .def("get_name", [](const MetaUtil& self, int index) { return std::string(self.property(index).name()); })
        .def("get_grouping", &grouping)
        .def("is_keyable",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info && info->keyable();
            })
        .def("is_writable", &isWritable)
        .def("get_property_enum", &getEnum)
        .def("get_enum_values",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info ? info->m_EnumInfo.enabledDisplayNames() : std::vector<std::string>();
            })
        .def("set_property_enum", &setEnum)
        .def("get_property_vec3f", [](const MetaUtil& self, int i) { return vec3(self.value<Math::vec3f>(i)); })
        .def("get_property_vec3d", [](const MetaUtil& self, int i) { return vec3(self.value<Math::vec3d>(i)); })
        .def("set_property_vec3f",
            [](const MetaUtil& self, int i, const Vec3& v) {
                const auto& [x, y, z] = v;
                return self.writeValue(i, Math::vec3f(float(x), float(y), float(z)));
            })
        .def("set_property_vec3d",
            [](const MetaUtil& self, int i, const Vec3& v) {
                const auto& [x, y, z] = v;
                return self.writeValue(i, Math::vec3d(x, y, z));
            })
        .def("get_property_eulerf", [](const MetaUtil& self, int i) { return vec3(self.value<Math::eulerf>(i)); })
        .def("get_property_eulerd", [](const MetaUtil& self, int i) { return vec3(self.value<Math::eulerd>(i)); })
        .def("set_property_eulerf",
            [](const MetaUtil& self, int i, const Vec3& v) {
                const auto& [phi, theta, psi] = v;
                return self.writeValue(i, Math::eulerf(float(phi), float(theta), float(psi)));
            })
        .def("set_property_eulerd",
            [](const MetaUtil& self, int i, const Vec3& v) {
                const auto& [phi, theta, psi] = v;
                return self.writeValue(i, Math::eulerd(phi, theta, psi));
            })
        .def("get_property_SymmetricMatrix33d",
            [](const MetaUtil& self, int i) {
                const auto m = self.value<Math::SymmetricMatrix33d>(i);
                return Sym6(m[0], m[1], m[2], m[3], m[4], m[5]);
            })
        .def("set_property_SymmetricMatrix33d", [](const MetaUtil& self, int i, const Sym6& c) {
            const auto& [xx, xy, xz, yy, yz, zz] = c;
            return self.writeValue(i, Math::SymmetricMatrix33d(xx, xy, xz, yy, yz, zz));
        });

    // One function per pair serves both names: the property's own conversion takes int to uint and double
    // to float.
    const auto getBool = [](const MetaUtil& self, int i) { return self.value<bool>(i); };
    const auto setBool = [](const MetaUtil& self, int i, bool v) { return self.write(i, QVariant(v)); };
    const auto getInt = [](const MetaUtil& self, int i) { return self.value<int>(i); };
    const auto setInt = [](const MetaUtil& self, int i, int v) { return self.write(i, QVariant(v)); };
    const auto getDouble = [](const MetaUtil& self, int i) { return self.value<double>(i); };
    const auto setDouble = [](const MetaUtil& self, int i, double v) { return self.write(i, QVariant(v)); };
    cls.def("get_property_bool", getBool)
        .def("set_property_bool", setBool)
        .def("get_property_float", getDouble)
        .def("set_property_float", setDouble)
        .def("get_property_uint", getInt)
        .def("set_property_uint", setInt)
        .def("get_property_int", getInt)
        .def("set_property_int", setInt)
        .def("get_property_double", getDouble)
        .def("set_property_double", setDouble)
        .def("get_property_QString", [](const MetaUtil& self, int i) { return toUtf8(self.read(i).toString()); })
        .def("set_property_QString", &setText)
        .def("get_property_Merix_Core_Color32",
            [](const MetaUtil& self, int i) {
                const auto c = self.value<Color32>(i);
                return std::make_tuple(int(c.red()), int(c.green()), int(c.blue()), int(c.alpha()));
            })
        .def("set_property_Merix_Core_Color32",
            [](const MetaUtil& self, int i, const Rgba& c) {
                const auto& [r, g, b, a] = c;
                return self.writeValue(i, Color32(r, g, b, a));
            })
        .def("set_property_Merix_Core_Color32",
            [](const MetaUtil& self, int i, const std::string& text) {
                return self.writeValue(i, Color32::fromString(text));
            })
        .def("get_property_Merix_Core_FilePath",
            [](const MetaUtil& self, int i) { return toUtf8(self.value<FilePath>(i).m_path); })
        .def("set_property_Merix_Core_FilePath",
            [](const MetaUtil& self, int i, const std::string& path) {
                return self.writeValue(i, FilePath(fromUtf8(path)));
            })
        .def("get_property_TimeDuration",
            [](const MetaUtil& self, int i) { return toUtf8(self.value<TimeDuration>(i).toString()); })
        .def("set_property_TimeDuration",
            [](const MetaUtil& self, int i, const std::string& text) {
                return self.writeValue(i, TimeDuration(fromUtf8(text)));
            })
        .def("get_property_TimeDuration_as_seconds",
            [](const MetaUtil& self, int i) { return self.value<TimeDuration>(i).toSeconds(); })
        .def("set_property_TimeDuration_as_seconds",
            [](const MetaUtil& self, int i, double seconds) { return self.writeValue(i, TimeDuration(seconds)); })
        .def("get_property_Merix_Core_Units_Unit",
            [](const MetaUtil& self, int i) { return self.value<Units::Unit>(i).abbreviation(); })
        .def("set_property_Merix_Core_Units_Unit", [](const MetaUtil& self, int i, const std::string& name) {
            return self.writeValue(i, Units::Registry::Instance().query(name));
        });

    objectClass.def_property_readonly(
        "metautil", [](ObjectArg<Object> self) { return MetaUtil(self.required()); }, "provides meta object utilities");
}

} // namespace Merix::merixpy
