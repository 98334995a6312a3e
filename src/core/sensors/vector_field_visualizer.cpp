#include "core/sensors/vector_field_visualizer.h"

#include "core/fields/vector_field.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Merix::Core {

namespace {

struct Range
{
    float min = std::numeric_limits<float>::max();
    float max = -std::numeric_limits<float>::max();
};

struct CreateRange
{
    Range operator()(int) const { return Range(); }
};

} // namespace

VectorFieldVisualizer::VectorFieldVisualizer(PluginFactory* factory)
    : DataFieldWrapper<float>(factory)
    , m_vectorFieldSlot(this, this)
{
    m_vectorFieldSlot.setLabel(QStringLiteral("VectorField"));
    setFactory(factory);
    setCellSize(0.01);
    addBuiltInSlot(&m_vectorFieldSlot);
    m_vectorFieldSlot.registerAddCallback([this](Spatial* owner) {
        makeUpdateConnections(owner);
        if (VectorField* field = connectedVectorField()) {
            m_colorGradientUnit = field->getColorGradientUnit();
            m_colorGradientLabel = field->getColorGradientLabel();
            reregisterStatistics(m_colorGradientLabel.toStdString(), field->getColorGradientUnit());
        }
        setLazyUpdateRequired();
    });
    m_vectorFieldSlot.registerRemoveCallback([this](Spatial* owner) {
        removeUpdateConnections(owner);
        setLazyUpdateRequired();
    });
    // A plane of field values takes no particles.
    particlesInputSlot().setNumAllowedConnections(0);
}

VectorFieldVisualizer::~VectorFieldVisualizer()
{
    m_vectorFieldSlot.deleteAllConnections(true);
    removeBuiltInSlot(&m_vectorFieldSlot);
}

void VectorFieldVisualizer::addPropertyGroups()
{
    DataFieldWrapper<float>::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
}

bool VectorFieldVisualizer::initInstance(Constants::InitMode mode)
{
    const bool initialized = Spatial::initInstance(mode);
    if (initialized)
        update(nullptr, 0.0);
    return initialized;
}

VectorField* VectorFieldVisualizer::connectedVectorField() const
{
    if (m_vectorFieldSlot.size() == 0)
        return nullptr;
    return dynamic_cast<VectorField*>(
        static_cast<VectorFieldSlot::Input::Mirror*>(m_vectorFieldSlot.getConnection(0))->getSlotObject());
}

void VectorFieldVisualizer::makeUpdateConnections(Spatial* owner)
{
    if (!owner)
        return;
    connect(owner, SIGNAL(wasResampled()), this, SLOT(vectorFieldChanged()));
    connect(owner, SIGNAL(applyTensorEverywhereChanged()), this, SLOT(updateLazy()));
    connect(owner, &Spatial::globalTransformChanged, this, &Sensor::updateLazy);
    vectorFieldChanged();
}

void VectorFieldVisualizer::removeUpdateConnections(Spatial* owner)
{
    if (!owner)
        return;
    disconnect(owner, SIGNAL(wasResampled()), this, SLOT(vectorFieldChanged()));
    disconnect(owner, SIGNAL(applyTensorEverywhereChanged()), this, SLOT(updateLazy()));
    disconnect(owner, &Spatial::globalTransformChanged, this, &Sensor::updateLazy);
}

void VectorFieldVisualizer::vectorFieldChanged()
{
    if (VectorField* field = connectedVectorField())
        if (field->tensorStorageImplementation() == TensorField::Grid)
            setCellSize(0.1 * field->cellSize());
    setLazyUpdateRequired();
}

void VectorFieldVisualizer::reregisterStatistics(const std::string& name, const Units::Unit& unit)
{
    if (m_minimumStatistic || m_maximumStatistic) {
        std::vector<const StatisticRegisterItemBase*> items;
        for (const StatisticRegisterItemBase* item : { m_minimumStatistic, m_maximumStatistic })
            if (item)
                items.push_back(item);
        unregisterStatistics(items);
        m_minimumStatistic = nullptr;
        m_maximumStatistic = nullptr;
    }
    using Identifier = StatisticMetaInfo::Identifier;
    m_minimumStatistic = registerStatisticRuntimeUnit<float>(Identifier(name, StatisticType::Minimum()), unit, " ");
    m_maximumStatistic = registerStatisticRuntimeUnit<float>(Identifier(name, StatisticType::Maximum()), unit, " ");
}

void VectorFieldVisualizer::update(const SceneState*, double)
{
    // The flag stays set: once raised, every update samples anew, following transient fields and moving owners.
    if (!lazyUpdateRequired())
        return;
    prepareFieldForUpdate();
    VectorField* field = behavior() != NodeState::inactive ? connectedVectorField() : nullptr;
    if (field) {
        transform();
        field->spatial()->transform();
        FieldEntry* entries = m_field->data().data();
        const std::size_t width = static_cast<std::size_t>(m_field->width());
        const std::size_t cells = m_field->data().size();
        // The field's lookups may throw (transient data outside a scene): the list passes the first error on.
        {
            ParallelUtils::OpList<> list(OMP::get_max_threads());
            list.map(
                cells,
                [&](std::size_t i) {
                    const Math::vec3d centre
                        = worldCellCenter(static_cast<int>(i % width), static_cast<int>(i / width));
                    FieldEntry& entry = entries[i];
                    if (!field->worldIsInside(centre)) {
                        entry.valid = false;
                        return;
                    }
                    const Math::vec3f v = field->worldVector(centre);
                    entry.valid = true;
                    entry.value = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
            list.execute();
        }
        m_minValue = std::numeric_limits<float>::max();
        m_maxValue = -std::numeric_limits<float>::max();
        {
            ParallelUtils::OpList<unsigned char, CreateRange> list(OMP::get_max_threads(), CreateRange {});
            list.mapWithLocalData(cells, [entries](std::size_t i, Range& range) {
                const FieldEntry& entry = entries[i];
                if (!entry.valid)
                    return;
                range.min = std::min(range.min, entry.value);
                range.max = std::max(range.max, entry.value);
            });
            list.addFold(
                [this](Range& range) {
                    m_minValue = std::min(m_minValue, range.min);
                    m_maxValue = std::max(m_maxValue, range.max);
                },
                ParallelUtils::FoldUnordered);
            list.execute();
        }
    }
    regenerateImageNow();
    if (field) {
        for (auto [item, value] : { std::pair { m_minimumStatistic, m_minValue }, { m_maximumStatistic, m_maxValue } })
            if (item) {
                item->updateForAverageReduction();
                item->logFloat(value);
            }
    }
}

} // namespace Merix::Core
