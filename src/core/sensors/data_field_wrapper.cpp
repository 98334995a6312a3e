#include "core/sensors/data_field_wrapper.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"

#include <cmath>

namespace Merix::Core {

DataField::~DataField() = default;

template <class T>
void FieldWrapper<T>::reset(ParallelUtils::AbstractQueue* queue, T value)
{
    if (!m_field)
        return;
    FieldEntry* entries = m_field->data().data();
    queue->mapWithoutLocalData(m_field->data().size(), [entries, value](std::size_t i) {
        FieldEntry& entry = entries[i];
        entry.weight = 0.0f;
        entry.valid = false;
        entry.visible = true;
        entry.value = value;
    });
}

template <class T>
DataFieldWrapper<T>::~DataFieldWrapper() = default;

template <class T>
bool DataFieldWrapper<T>::getValueAt(const Math::vec3f& worldPoint, T* value) const
{
    const auto& field = this->m_field;
    if (!field)
        return false;
    // Brings a stale pose up to date; the renderer updates every object before its threads read fields.
    auto* self = const_cast<DataFieldWrapper*>(this);
    self->updateWorldTransform();
    const Math::quatd& rotation = storedGlobalOrientation();
    Math::vec3d dir1 = rotation.rotatedVector(Math::vec3d(1.0, 0.0, 0.0));
    Math::vec3d dir2 = rotation.rotatedVector(Math::vec3d(0.0, 0.0, 1.0));
    dir1.normalize();
    dir2.normalize();
    float u = 0.0f;
    float v = 0.0f;
    barycentricCoordinates(worldPoint, Math::cast<float>(dir1), Math::cast<float>(dir2), u, v);
    const float fx = static_cast<float>(field->width()) * u;
    const float fy = static_cast<float>(field->height()) * v;
    // A NaN or huge coordinate would make the integer conversion undefined; truncation toward zero keeps
    // (-1, 0) in the first column or row.
    if (!(fx > -1.0f && fx < static_cast<float>(field->width()))
        || !(fy > -1.0f && fy < static_cast<float>(field->height())))
        return false;
    const FieldEntry& entry = field->at(static_cast<int>(fx), static_cast<int>(fy));
    if (!entry.visible || !entry.valid)
        return false;
    *value = entry.value;
    return true;
}

template <class T>
void DataFieldWrapper<T>::reinitializeField()
{
    checkCellCount(m_cellsX, m_cellsZ);
    this->m_field = std::make_unique<Field>(m_cellsX, m_cellsZ);
}

template <class T>
void DataFieldWrapper<T>::prepareFieldForUpdate()
{
    prepareUpdate();
    // Resetting in place is cheaper than a new array; only changed cell counts need one.
    if (this->m_field && this->m_field->width() == m_cellsX && this->m_field->height() == m_cellsZ) {
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        FieldWrapper<T>::reset(&list, T());
        list.execute();
    } else {
        reinitializeField();
    }
}

template <class T>
void DataFieldWrapper<T>::regenerateImage(ParallelUtils::AbstractQueue* queue)
{
    if (!this->m_field)
        return;
    queue->addMaster([this] {
        if (automaticRange()) {
            m_colorMapper.m_keys[0].m_value = m_minValue;
            m_colorMapper.m_keys[2].m_value = m_maxValue;
            m_colorMapper.m_keys[1].m_value = (m_minValue + m_maxValue) * 0.5f;
        }
        setStatisticsChanged();
    });
    const Field& field = *this->m_field;
    const std::size_t count = field.data().size();
    // The image may lag the field's size until the next update: colour only the pixels both have.
    const std::size_t pixels = m_image.m_Pixels.size();
    queue->mapWithoutLocalData(count, [this, &field, pixels](std::size_t n) {
        const int width = field.width();
        const int x = static_cast<int>(n % static_cast<std::size_t>(width));
        const int y = static_cast<int>(n / static_cast<std::size_t>(width));
        const FieldEntry& entry = field.data()[n];
        Color32 color(0, 0, 0, 0);
        if (entry.active)
            color = entry.visible && entry.valid ? m_colorMapper.interpolateColor(static_cast<double>(entry.value))
                                                 : this->color();
        const std::size_t pixel = static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * m_image.m_Width;
        if (pixel < pixels)
            m_image.m_Pixels[pixel] = color;
    });
}

template <class T>
bool DataFieldWrapper<T>::cleanData()
{
    this->m_field.reset();
    return DataField::cleanData();
}

template class FieldWrapper<float>;
template class DataFieldWrapper<float>;

} // namespace Merix::Core
