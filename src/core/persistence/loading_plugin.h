#pragma once

#include "core/objects/plugin_factory.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"
#include "core/utility/version.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class Camera;
class CarSuspensionModel;
class LegacyPropertyConverter;
class MeshSensor;
class Node;
class Object;
class ProgressInterface;
class Scene;
class SphLiquidSolver;
class SphRigid;
class XMLReaderHelper;

/// The single values that car suspension models of files before 5.0.0-beta14 kept for both axles, collected
/// while one model's properties are read and carried over to it after loading.
struct LegacyCarSuspensionModelSettings
{
    CarSuspensionModel* model = nullptr;
    bool uniformParameters = false;
    double compressionMax = 0.1;
    double expansionMax = 0.0;
    double damperConstant = 60000.0;
    double springConstant = 2100.0;
    double damperNonlinear = 60000.0;
    double springNonlinear = 2100.0;

    /// With uniform parameters, writes each single value into the front and the rear member of the model,
    /// without notification; nothing without a model or for non-uniform parameters.
    void apply() const;
};

/// Reads one scene-file format into a scene. Besides the read itself it carries the upgrade of files written
/// by older versions: hooks called while the file is read, records they collect, and passes that apply those
/// records once every object is in the scene. A plug-in serves one load (the loading manager makes it anew).
class LoadingPlugin : public GenericPlugin
{
public:
    /// Settings of removed properties that are carried over after loading.
    enum class RemovedPropertyOrEnum {
        HasFilm = 0,
        MonaghanThermodynamicModel = 1,
        ShearStressDisplay = 2,
    };

    LoadingPlugin();
    ~LoadingPlugin() override;
    LoadingPlugin(const LoadingPlugin&) = delete;
    LoadingPlugin& operator=(const LoadingPlugin&) = delete;

    /// Whether the plug-in reads files with this ending (the text after the file name's last dot).
    virtual bool fileEndingSupported(const QString& suffix) const = 0;
    /// Reads the file into the scene and writes the file's version into `version`; a result code of
    /// `LoadingManager::Result`.
    virtual int loadSceneFile(const QString& path, Scene* scene, Version* version, ProgressInterface* progress) = 0;
    /// The current text of a stored value of an older file.
    virtual QString mapOldPropertyEnumValueToNew(Object* object, const QMetaProperty& property, const QString& text);
    /// Defaults set before an object's stored values are read.
    virtual void correctDefaultValueForNewProperties_BeforeParsing(Object* object) const;
    /// Defaults corrected after an object's stored values were read.
    virtual void correctDefaultValueForNewProperties_AfterParsing(Object* object) const;
    /// Adjusts an object created under the current name of a renamed type.
    virtual void correctDefaultValueForRenamedType(
        Object* object, const QString& oldTypeName, const QString& newTypeName) const;
    /// Hands the scene-level up axis of old files to the scene.
    virtual void passOldUpAxisToScene(const QVariant& value, Scene* scene) const;

    /// The current type name of an object type of an older file.
    static QString mapOldPluginTypeToNew(const QString& typeName);
    /// The colour a two-key ramp from (`minColor`, `minValue`) to (`maxColor`, `maxValue`) with `exponent`
    /// shows half way, and the half-way value in single precision.
    static std::pair<Color32, float> computeMidRangeColor(
        const Color32& minColor, double minValue, const Color32& maxColor, double maxValue, double exponent);
    /// Takes over the value of a stored property that the object no longer has; false when it is not one.
    bool loadRemovedProperty(Object* object, const QString& name, XMLReaderHelper* reader);
    /// Rewrites the slot names of a connection of an older file.
    void correctConnections(Node* from, Node* to, QString& fromSlot, QString& toSlot);
    /// Moves keyframes of renamed or converted properties of an older file.
    void correctKeyframes(Node* node) const;
    /// Sets the view frame rate of older files; once after reading, before the objects are added.
    void loadSceneFramerate();
    // The passes after all objects were added to the scene, in the order the loader calls them.
    void applyLegacyLookats(const Math::vec3d& upVector);
    void applyLegacyRemovalsToObjects();
    void applyLegacyWettingSensors();
    void applyLegacyViscosityConversion();
    void applyCohesionConversion();
    void correctThermodynamicsDefaults();
    void forceNewSnowDefaults();

    /// Forgets the scene and the parsed version; the converter and the records stay.
    void reset();
    /// The version of the file being read, with a converter of property names and values for it.
    void setParsedVersion(const Version& version);
    const Version& parsedVersion() const { return m_parsedVersion; }
    const LegacyPropertyConverter* legacyPropertyConverter() const { return m_legacyPropertyConverter.get(); }
    /// The record of car suspension model `model`; null when the file gave it none.
    const LegacyCarSuspensionModelSettings* legacyCarSuspensionSettings(const CarSuspensionModel* model) const;

    /// Written by the loading manager before every load: read the object list and the scene's own settings only.
    bool m_sceneOnly = false;

protected:
    /// Forgets every record of the upgrade; they point at objects of a load that is given up.
    void dropLegacyRecords();
    /// The record of `model`, made with its initial values when the model has none yet.
    LegacyCarSuspensionModelSettings& ensureLegacyCarSuspensionSettings(CarSuspensionModel* model);

    Scene* m_scene = nullptr;
    std::unique_ptr<LegacyPropertyConverter> m_legacyPropertyConverter;
    Version m_parsedVersion;
    std::vector<std::pair<Camera*, Math::vec3d>> m_legacyLookAts;
    std::vector<std::pair<RemovedPropertyOrEnum, Object*>> m_removedProperties;
    std::vector<std::pair<MeshSensor*, SphRigid*>> m_legacyWettingSensorConnections;
    std::vector<std::pair<SphLiquidSolver*, QString>> m_legacyViscosityModels;
    /// One record per old car suspension model, in the order the models were read.
    std::vector<std::unique_ptr<LegacyCarSuspensionModelSettings>> m_legacyCarSuspensionSettings;
};

} // namespace Merix::Core
