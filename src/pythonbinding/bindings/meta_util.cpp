// "MetaUtil": generic access to a scene object's scripting-visible properties by Qt property index and value
// type. Values pass through QMetaProperty unchanged (no unit conversion); get_unit tells their unit.

#include "bindings.h"
#include "log_capture.h"
#include "merixpy_state.h"
#include "object_handles.h"

#include "core/objects/node.h"
#include "core/objects/object.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/property_value_check.h"
#include "core/scene/scene.h"
#include "core/units/time_duration.h"
#include "core/units/unit.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_path.h"
#include "core/utility/log.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"
#include "core/utility/string_utils.h"

#include <pybind11/stl.h>

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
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

/// Whether values of `type` are composites: a vector, angles, a matrix, a colour, a duration, a path or a unit.
bool isComposite(int type)
{
    return type == qMetaTypeId<Math::vec3d>() || type == qMetaTypeId<Math::vec3f>()
        || type == qMetaTypeId<Math::eulerd>() || type == qMetaTypeId<Math::eulerf>()
        || type == qMetaTypeId<Math::SymmetricMatrix33d>() || type == qMetaTypeId<Color32>()
        || type == qMetaTypeId<TimeDuration>() || type == qMetaTypeId<FilePath>() || type == qMetaTypeId<Units::Unit>();
}

template <class V>
bool sameComponents(const QVariant& a, const QVariant& b, int count)
{
    const V x = qvariant_cast<V>(a);
    const V y = qvariant_cast<V>(b);
    for (int i = 0; i < count; ++i)
        if (!(x[i] == y[i]))
            return false;
    return true;
}

/// Whether `a` and `b`, two values of `type`, are the same setting; empty for a type this cannot compare.
std::optional<bool> sameSetting(int type, const QVariant& a, const QVariant& b)
{
    switch (type) {
    case QMetaType::Bool:
        return a.toBool() == b.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return a.toDouble() == b.toDouble();
    case QMetaType::QString:
        return a.toString() == b.toString();
    default:
        break;
    }
    if (isScalarNumberType(type))
        return a.toLongLong() == b.toLongLong();
    if (type == qMetaTypeId<Math::vec3d>())
        return sameComponents<Math::vec3d>(a, b, 3);
    if (type == qMetaTypeId<Math::vec3f>())
        return sameComponents<Math::vec3f>(a, b, 3);
    if (type == qMetaTypeId<Math::eulerd>())
        return sameComponents<Math::eulerd>(a, b, 3);
    if (type == qMetaTypeId<Math::eulerf>())
        return sameComponents<Math::eulerf>(a, b, 3);
    if (type == qMetaTypeId<Math::SymmetricMatrix33d>())
        return sameComponents<Math::SymmetricMatrix33d>(a, b, 6);
    if (type == qMetaTypeId<Color32>())
        return qvariant_cast<Color32>(a) == qvariant_cast<Color32>(b);
    if (type == qMetaTypeId<TimeDuration>())
        return qvariant_cast<TimeDuration>(a) == qvariant_cast<TimeDuration>(b);
    if (type == qMetaTypeId<FilePath>())
        return qvariant_cast<FilePath>(a).m_path == qvariant_cast<FilePath>(b).m_path;
    if (type == qMetaTypeId<Units::Unit>())
        return qvariant_cast<Units::Unit>(a) == qvariant_cast<Units::Unit>(b);
    return std::nullopt;
}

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
        if (!object || isRetired(object))
            throw DeletedObjectError();
        checkSceneNotBusy(object);
        return *object;
    }

    /// The Qt property at `index`; an index outside the object's properties raises IndexError.
    QMetaProperty property(int index) const
    {
        const QMetaObject* meta = object().metaObject();
        if (index == -1)
            throw py::index_error("Property index -1 is out of range: property_index answers -1 for a name it finds no "
                                  "setting of (its warning names the nearest).");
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

    /// The name scripts know the property by: its scripting name, else its own.
    std::string settingName(int index) const
    {
        const PropertyMetaInfo* meta = info(index);
        return meta ? toUtf8(meta->merixpyName()) : std::string(property(index).name());
    }

    QVariant read(int index) const { return property(index).read(&object()); }

    /// What is_writable answers: the property has a setter and its record (where it has one) allows writing now
    /// (a derived figure does not, nor a setting of a group that is switched off).
    bool writable(int index) const
    {
        const QMetaProperty meta = property(index);
        const PropertyMetaInfo* record = info(index);
        return meta.isWritable() && (!record || record->isWritable());
    }

    /// The value at `index` read by the accessor for `types`: a property of another type raises TypeError
    /// instead of answering a converted or default value.
    /// `accessor` names the method the script called where it is not "get_property_" and the first type.
    template <class T>
    T value(int index, std::initializer_list<const char*> types, const char* accessor = nullptr) const
    {
        checkType(index, types, "get", accessor);
        return qvariant_cast<T>(read(index));
    }

    /// Writes `value` and tells whether the object took it; a refused value leaves the setting as it was.
    /// Refused are: a value of a property that is not one of `types`, a value of Object::refusalOfStoredValue
    /// (the object's own check of a spacing, frame rate or thread count, else propertyValueRefusal: a number
    /// outside the property's range, NaN, an infinity unless the setting's default is infinite, a composite with
    /// a component that is not finite), a value whose setter logged an error, one the setter ignored, and a
    /// number, truth value or enumeration the setter stored differently (a number it rounded to single precision
    /// is taken). A composite value (a vector, a duration,
    /// a path) that the object adjusted to its own form without a warning (a cylinder keeps x and z equal) is
    /// taken; read it back. A setter that warned and still stored the value took it. Every refusal is in the log:
    /// the object's own message, or one written here.
    bool write(int index, const QVariant& value, std::initializer_list<const char*> types = {},
        const char* accessor = nullptr) const
    {
        const QMetaProperty meta = property(index);
        if (types.size() && !hasType(index, types)) {
            qWarning().noquote() << fromUtf8(typeMismatch(index, types, "set", accessor));
            return false;
        }
        // Qt's write answers false for a setting without a setter, which would be a refusal without a word; a
        // setting whose record says it is derived (is_writable) is refused as one without a setter.
        if (!writable(index)) {
            qWarning().noquote() << QStringLiteral("The setting \"%1\" is read-only (is_writable answers False): the "
                                                   "object derives it, and it keeps its value.")
                                        .arg(fromUtf8(settingName(index)));
            return false;
        }
        // The check a stored value of the scene file passes: propertyValueRefusal, or the object's own check
        // where it has one (spacings, frame rates, thread counts), whose texts scripts and logs look for.
        if (const QString reason
            = object().refusalOfStoredValue(QString::fromLatin1(meta.name()), value.toString(), value);
            !reason.isEmpty()) {
            qWarning().noquote() << reason;
            return false;
        }
        const QVariant before = read(index);
        bool written = false;
        bool warned = false;
        bool failed = false;
        try {
            LogCapture capture;
            written = meta.write(&object(), value);
            warned = capture.any();
            failed = !capture.errors().isEmpty();
        } catch (...) {
            // A setter that raises may have changed the setting before it did.
            restore(index, before);
            throw;
        }
        if (!written)
            return false;
        const QVariant stored = read(index);
        const int type = settingType(index);
        QVariant expected = value;
        std::optional<bool> taken = expected.convert(type) ? sameSetting(type, stored, expected) : std::nullopt;
        // A setting held at single precision (a camera's viewport width) took the value it rounded.
        if (const float single = static_cast<float>(expected.toDouble()); taken == false && type == QMetaType::Double
            && std::isnormal(single) && stored.toDouble() == static_cast<double>(single))
            taken = true;
        // Texts are compared only after a warning: text setters may normalise what they store.
        if (!taken || (type == QMetaType::QString && !warned))
            return !warned;
        const bool kept = sameSetting(type, stored, before).value_or(false);
        const bool adjusted = !*taken && !kept && isComposite(type) && !warned;
        if ((*taken && !failed) || adjusted)
            return true;
        if (!kept)
            restore(index, before);
        if (!warned) {
            qWarning().noquote() << QStringLiteral("The setting \"%1\" refused the value and kept its own.")
                                        .arg(fromUtf8(settingName(index)));
        }
        return false;
    }

    template <class T>
    bool writeValue(
        int index, const T& value, std::initializer_list<const char*> types = {}, const char* accessor = nullptr) const
    {
        return write(index, QVariant::fromValue(value), types, accessor);
    }

    /// Raises TypeError when the property's type is none of `types`.
    void checkType(int index, std::initializer_list<const char*> types, const char* direction,
        const char* accessor = nullptr) const
    {
        if (!hasType(index, types))
            throw py::type_error(typeMismatch(index, types, direction, accessor));
    }

    /// 'The setting "scale" has the type vec3d; set_property_bool does not write it.': what an accessor of
    /// `types` says of the setting at `index` when its type is another. The accessor is the method the script called:
    /// `accessor`, else "<direction>_property_<first type>".
    std::string typeMismatch(int index, std::initializer_list<const char*> types, const char* direction,
        const char* accessor = nullptr) const
    {
        const std::string called
            = accessor ? std::string(accessor) : direction + std::string("_property_") + *types.begin();
        std::string text = "The setting \"" + settingName(index) + "\" has the type " + typeName(index) + "; " + called
            + " does not " + (direction[0] == 'g' ? "read" : "write") + " it";
        // An accessor named after no type says which settings it serves.
        if (accessor && called.find(*types.begin()) == std::string::npos)
            text += std::string(" (it serves settings of the type ") + *types.begin() + ")";
        return text + ".";
    }

    /// The name "get_typename" reports.
    std::string typeName(int index) const
    {
        const QMetaProperty meta = property(index);
        if (meta.isEnumType())
            return "enum";
        // The duration accessors carry the type's short name.
        if (meta.userType() == qMetaTypeId<TimeDuration>())
            return "TimeDuration";
        // The name the type is registered under ("vec3d"), not the spelling of the property's declaration
        // ("Merix::Math::vec3d"), so that the name selects its accessors.
        const char* registered = QMetaType::typeName(meta.userType());
        const char* name = registered ? registered : meta.typeName();
        return QString::fromLatin1(name).replace(QLatin1String("::"), QLatin1String("_")).toStdString();
    }

private:
    bool hasType(int index, std::initializer_list<const char*> types) const
    {
        const std::string type = typeName(index);
        return std::any_of(types.begin(), types.end(), [&](const char* candidate) { return type == candidate; });
    }

    /// The property's value type; enumerations as int.
    int settingType(int index) const
    {
        const QMetaProperty meta = property(index);
        return meta.isEnumType() ? int(QMetaType::Int) : meta.userType();
    }

    /// Writes the value the setting had before a refused write back.
    void restore(int index, const QVariant& before) const
    {
        try {
            property(index).write(&object(), before);
        } catch (const std::exception& error) {
            qCritical().noquote() << QStringLiteral("The setting \"%1\" could not be given back its value: %2")
                                         .arg(fromUtf8(settingName(index)), QString::fromUtf8(error.what()));
        }
    }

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
    return settingNames(self.object());
}

} // namespace

std::vector<std::string> settingNames(const Object& object)
{
    std::vector<std::string> names;
    forVisibleProperties(object, [&](int, std::string name) {
        names.push_back(std::move(name));
        return false;
    });
    return names;
}

int findPropertyIndex(const Object& object, const std::string& name)
{
    int found = -1;
    forVisibleProperties(object, [&](int index, const std::string& candidate) {
        if (candidate != name)
            return false;
        found = index;
        return true;
    });
    if (found >= 0)
        return found;
    // The property's own name, as get_name and scene files spell it, under the same visibility.
    forVisibleProperties(object, [&](int index, const std::string&) {
        if (name != object.metaObject()->property(index).name())
            return false;
        found = index;
        return true;
    });
    return found;
}

std::string propertyNameOf(const Object& object, const std::string& name)
{
    const int index = findPropertyIndex(object, name);
    return index < 0 ? name : std::string(object.metaObject()->property(index).name());
}

namespace {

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
    return self.writable(index);
}

std::string getEnum(const MetaUtil& self, int index)
{
    self.checkType(index, { "enum" }, "get");
    const PropertyMetaInfo* info = self.info(index);
    if (!info)
        return "";
    return info->m_EnumInfo.displayName(self.read(index).toInt());
}

bool setEnum(const MetaUtil& self, int index, const std::string& text)
{
    const PropertyMetaInfo* info = self.info(index);
    const QMetaProperty property = self.property(index);
    if (!property.isEnumType())
        qWarning().noquote() << fromUtf8(self.typeMismatch(index, { "enum" }, "set"));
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

/// The duration of a script's text, read strictly: a text that is no duration (unreadable parts are not skipped),
/// a negative one or one of no finite length raises ValueError.
TimeDuration durationOfText(const QString& text)
{
    const double seconds = StringUtils::stringToTime(text, true, true);
    if (std::isnan(seconds) || std::isinf(seconds))
        throw py::value_error(toUtf8(QStringLiteral("'%1' is no finite duration.").arg(text)));
    if (seconds < 0.0)
        throwCritical<std::domain_error>("Time durations need to be >= 0.");
    return TimeDuration(seconds);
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

/// "get_property_<type>" and "set_property_<type>" of a value type of three components C, such as vec3f.
template <class V, class C>
void addTripleAccessors(py::class_<MetaUtil>& cls, const char* type, const char* components, const char* what)
{
    const std::string name(type);
    const std::string an = std::string(what).front() == 'a' ? "an " : "a ";
    cls.def(("get_property_" + name).c_str(),
        [name](const MetaUtil& self, int index) { return vec3(self.value<V>(index, { name.c_str() })); },
        py::arg("index"), ("The " + std::string(components) + " of " + an + what + ".").c_str());
    cls.def(("set_property_" + name).c_str(),
        [name](const MetaUtil& self, int index, const Vec3& v) {
            const auto& [a, b, c] = v;
            return self.writeValue(index, V(C(a), C(b), C(c)), { name.c_str() });
        },
        py::arg("index"), py::arg("value"),
        ("Sets " + an + what + " from " + components + "; False when refused or not finite.").c_str());
}

} // namespace

void registerMetaUtil(py::module_& m, py::class_<Object, QObject>& objectClass)
{
    const auto i = py::arg("index");
    py::class_<MetaUtil> cls(m, "MetaUtil",
        "Reads and writes the settings of one scene object by property index and value type. A setter returns "
        "False when the object refuses the value (wrong type, read-only, outside the range, not finite, or refused "
        "by the object's own checks, whose message is in the log), and the setting keeps its value; only the unit, "
        "duration and colour-text setters raise ValueError for a text they cannot parse. A vector, duration or "
        "path that the object adjusts to its own form is taken: read it back. A getter of another type than the "
        "setting's raises TypeError.");
    cls.def_property_readonly(
           "property_names", getter(cls, &propertyNames), "The scripting names of the visible settings.")
        .def_property_readonly("plugin_name", getter(cls, &pluginName),
            "The type name the object was created by (\"Scene\" for the scene).")
        .def_property_readonly(
            "category", getter(cls, &category), "The category of the object's type (\"Scene\" for the scene).")
        .def(
            "property_index",
            [](const MetaUtil& self, const std::string& name) {
                const int index = findPropertyIndex(self.object(), name);
                if (index < 0)
                    qWarning().noquote() << fromUtf8("property_index found no setting \"" + name + "\" of \""
                        + toUtf8(self.object().objectName()) + "\" and answers -1. Nearest names: "
                        + StringUtils::nearestNamesText(name, propertyNames(self)) + ".");
                return index;
            },
            py::arg("name"),
            "The index of the visible setting with this scripting name (\"rest density\") or property name "
            "(\"restDensity\"); -1 for none, with a warning naming the nearest settings.")
        .def(
            "get_typename", [](const MetaUtil& self, int index) { return self.typeName(index); }, i,
            "The value type of the setting, which names its accessors (\"double\", \"vec3d\", \"enum\", ...).")
        .def("get_unit", &unitOf, i, "The unit abbreviation of the setting's values; \"\" without a unit.")
        .def(
            "get_tooltip",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info ? toUtf8(info->m_Description) : std::string();
            },
            i, "The help text of the setting.")
        .def(
            "get_name", [](const MetaUtil& self, int index) { return std::string(self.property(index).name()); }, i,
            "The property's own name (\"restDensity\"), which property_index accepts as well.")
        .def("get_grouping", &grouping, i, "The setting's groups from the top-level group down.")
        .def(
            "is_keyable",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info && info->keyable();
            },
            i, "Whether the setting takes keyframes.")
        .def("is_writable", &isWritable, i, "Whether the setting may be written now.")
        .def("get_property_enum", &getEnum, i, "The display name of an enumeration setting's value.")
        .def(
            "get_enum_values",
            [](const MetaUtil& self, int index) {
                const PropertyMetaInfo* info = self.info(index);
                return info ? info->m_EnumInfo.enabledDisplayNames() : std::vector<std::string>();
            },
            i, "The display names an enumeration setting offers.")
        .def("set_property_enum", &setEnum, i, py::arg("value"),
            "Sets an enumeration setting by key or display name; False when refused or unknown.")
        .def(
            "get_property_SymmetricMatrix33d",
            [](const MetaUtil& self, int index) {
                const auto c = self.value<Math::SymmetricMatrix33d>(index, { "SymmetricMatrix33d" });
                return Sym6(c[0], c[1], c[2], c[3], c[4], c[5]);
            },
            i, "The (xx, xy, xz, yy, yz, zz) of a symmetric matrix setting.")
        .def(
            "set_property_SymmetricMatrix33d",
            [](const MetaUtil& self, int index, const Sym6& c) {
                const auto& [xx, xy, xz, yy, yz, zz] = c;
                return self.writeValue(
                    index, Math::SymmetricMatrix33d(xx, xy, xz, yy, yz, zz), { "SymmetricMatrix33d" });
            },
            i, py::arg("value"), "Sets a symmetric matrix setting; False when refused or not finite.");

    addTripleAccessors<Math::vec3f, float>(cls, "vec3f", "(x, y, z)", "single-precision vector setting");
    addTripleAccessors<Math::vec3d, double>(cls, "vec3d", "(x, y, z)", "vector setting");
    addTripleAccessors<Math::eulerf, float>(cls, "eulerf", "(phi, theta, psi)", "single-precision angle setting");
    addTripleAccessors<Math::eulerd, double>(cls, "eulerd", "(phi, theta, psi)", "angle setting");

    // One body per pair serves both names (the property's own conversion takes int to uint and double to float), one
    // function per name: each names the accessor the script called.
    const auto getBool = [](const MetaUtil& self, int index) { return self.value<bool>(index, { "bool" }); };
    const auto setBool
        = [](const MetaUtil& self, int index, bool v) { return self.write(index, QVariant(v), { "bool" }); };
    const auto getInt = [](const char* accessor) {
        return [accessor](const MetaUtil& self, int index) {
            return self.value<int>(index, { "int", "uint" }, accessor);
        };
    };
    // A whole number also writes a number setting; a fraction never writes an integer one.
    const auto setInt = [](const char* accessor) {
        return [accessor](const MetaUtil& self, int index, int v) {
            return self.write(index, QVariant(v), { "int", "uint", "double", "float" }, accessor);
        };
    };
    const auto getDouble = [](const char* accessor) {
        return [accessor](const MetaUtil& self, int index) {
            return self.value<double>(index, { "double", "float" }, accessor);
        };
    };
    const auto setDouble = [](const char* accessor) {
        return [accessor](const MetaUtil& self, int index, double v) {
            return self.write(index, QVariant(v), { "double", "float" }, accessor);
        };
    };
    const auto value = py::arg("value");
    cls.def("get_property_bool", getBool, i, "The value of a truth setting.")
        .def("set_property_bool", setBool, i, value, "Sets a truth setting; False when refused.")
        .def("get_property_float", getDouble("get_property_float"), i,
            "The value of a number setting (float or double).")
        .def("set_property_float", setDouble("set_property_float"), i, value,
            "Sets a number setting; False when refused.")
        .def("get_property_uint", getInt("get_property_uint"), i, "The value of an integer setting (int or uint).")
        .def("set_property_uint", setInt("set_property_uint"), i, value,
            "Sets an integer (or number) setting; False when refused.")
        .def("get_property_int", getInt("get_property_int"), i, "The value of an integer setting (int or uint).")
        .def("set_property_int", setInt("set_property_int"), i, value,
            "Sets an integer (or number) setting; False when refused.")
        .def("get_property_double", getDouble("get_property_double"), i,
            "The value of a number setting (float or double).")
        .def("set_property_double", setDouble("set_property_double"), i, value,
            "Sets a number setting; False when refused.")
        .def(
            "get_property_QString",
            [](const MetaUtil& self, int index) {
                self.checkType(index, { "QString" }, "get");
                return toUtf8(self.read(index).toString());
            },
            i, "The value of a text setting.")
        .def("set_property_QString", &setText, i, value,
            "Sets a text setting (or renames the object); False when refused.")
        .def(
            "get_property_Merix_Core_Color32",
            [](const MetaUtil& self, int index) {
                const auto c = self.value<Color32>(index, { "Merix_Core_Color32" });
                return std::make_tuple(int(c.red()), int(c.green()), int(c.blue()), int(c.alpha()));
            },
            i, "The (red, green, blue, alpha) of a colour setting, each 0 to 255.")
        .def(
            "set_property_Merix_Core_Color32",
            [](const MetaUtil& self, int index, const Rgba& c) {
                const auto& [r, g, b, a] = c;
                return self.writeValue(index, Color32(r, g, b, a), { "Merix_Core_Color32" });
            },
            i, value, "Sets a colour setting from (red, green, blue, alpha); False when refused.")
        .def(
            "set_property_Merix_Core_Color32",
            [](const MetaUtil& self, int index, const std::string& text) {
                self.checkType(index, { "Merix_Core_Color32" }, "set");
                Color32 colour;
                {
                    LogCapture capture;
                    colour = Color32::fromString(text);
                    // The parser logs what it could not read and answers a colour all the same.
                    if (!capture.errors().isEmpty())
                        throw py::value_error(toUtf8(capture.errors().join(QLatin1Char(' '))));
                }
                return self.writeValue(index, colour, { "Merix_Core_Color32" });
            },
            i, value, "Sets a colour setting from its text; ValueError for a text that is no colour.")
        .def(
            "get_property_Merix_Core_FilePath",
            [](const MetaUtil& self, int index) {
                return toUtf8(self.value<FilePath>(index, { "Merix_Core_FilePath" }).m_path);
            },
            i, "The path of a file setting.")
        .def(
            "get_file_filter",
            [](const MetaUtil& self, int index) {
                return toUtf8(self.value<FilePath>(index, { "Merix_Core_FilePath" }, "get_file_filter").m_filter);
            },
            i,
            "The file-dialog filter of a file setting: the kinds of file it reads (\"Alembic archive (*.abc)\", "
            "\"*.vda\").")
        .def(
            "set_property_Merix_Core_FilePath",
            [](const MetaUtil& self, int index, const std::string& path) {
                return self.writeValue(index, FilePath(pathFromUtf8(path)), { "Merix_Core_FilePath" });
            },
            i, py::arg("path"), "Sets a file setting; False when refused.")
        .def(
            "get_property_TimeDuration",
            [](const MetaUtil& self, int index) {
                return toUtf8(self.value<TimeDuration>(index, { "TimeDuration" }).toString());
            },
            i, "The text of a duration setting (\"1m:30s\").")
        .def(
            "set_property_TimeDuration",
            [](const MetaUtil& self, int index, const std::string& text) {
                self.checkType(index, { "TimeDuration" }, "set");
                return self.writeValue(index, durationOfText(fromUtf8(text)), { "TimeDuration" });
            },
            i, py::arg("text"),
            "Sets a duration setting from its text (\"1m:30s\", or seconds); ValueError for a text that is no "
            "duration, a negative one or one of no finite length.")
        .def(
            "get_property_TimeDuration_as_seconds",
            [](const MetaUtil& self, int index) {
                return self.value<TimeDuration>(index, { "TimeDuration" }, "get_property_TimeDuration_as_seconds")
                    .toSeconds();
            },
            i, "The seconds of a duration setting.")
        .def(
            "set_property_TimeDuration_as_seconds",
            [](const MetaUtil& self, int index, double seconds) {
                if (!(std::isfinite(seconds) && seconds >= 0.0)) {
                    qWarning().noquote() << QStringLiteral("The setting \"%1\" needs a finite, non-negative number of "
                                                           "seconds, not %2.")
                                                .arg(fromUtf8(self.settingName(index)))
                                                .arg(seconds);
                    return false;
                }
                return self.writeValue(
                    index, TimeDuration(seconds), { "TimeDuration" }, "set_property_TimeDuration_as_seconds");
            },
            i, py::arg("seconds"), "Sets a duration setting in seconds; False for a negative or infinite one.")
        .def(
            "get_property_Merix_Core_Units_Unit",
            [](const MetaUtil& self, int index) {
                return self.value<Units::Unit>(index, { "Merix_Core_Units_Unit" }).abbreviation();
            },
            i, "The abbreviation of a unit setting.")
        .def(
            "set_property_Merix_Core_Units_Unit",
            [](const MetaUtil& self, int index, const std::string& name) {
                return self.writeValue(index, Units::Registry::Instance().query(name), { "Merix_Core_Units_Unit" });
            },
            i, py::arg("unit"), "Sets a unit setting by abbreviation; ValueError for a unit that is not registered.");

    objectClass.def_property_readonly("metautil",
        getter(objectClass, [](ObjectArg<Object> self) { return MetaUtil(self.required()); }),
        "provides meta object utilities");
}

} // namespace Merix::merixpy
