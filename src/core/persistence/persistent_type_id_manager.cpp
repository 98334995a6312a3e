#include "core/persistence/persistent_type_id_manager.h"

#include <string>

// Prototypes carry no name: they are found by type, and every clone is named by its maker.

namespace Merix::Core {

PersistentTypeIDManager::PersistentTypeIDManager()
{
    addType<bool>();
    addType<char>();
    addType<unsigned char>();
    addType<int>();
    addType<unsigned int>();
    addType<float>();
    addType<double>();
    addType<Math::vec2f>();
    addType<Math::vec2d>();
    addType<Math::vec3f>();
    addType<Math::vec3d>();
    addType<Math::vec4f>();
    addType<Math::quatf>();
    addType<Math::quatd>();
    addType<Color32>();
    addType<Math::matrix33f>();
    addType<Math::matrix33d>();
    addType<Math::matrix44f>();
    addType<Math::matrix44d>();
    addListTypes<int>();
    addListTypes<unsigned int>();
    addListTypes<float>();
    addListTypes<double>();
    addListTypes<Math::vec2f>();
    addListTypes<Math::vec2d>();
    addListTypes<Math::vec3f>();
    addListTypes<Math::vec3d>();
}

PersistentTypeIDManager::~PersistentTypeIDManager() = default;

template <class T>
void PersistentTypeIDManager::addType()
{
    static_assert(ElementTypeTraits<T>::kPrototype == PrototypeKind::Plain);
    m_entries.push_back({ std::make_unique<BufferSet::TypedBuffer<T>>(std::string(), true, T()) });
}

template <class E>
void PersistentTypeIDManager::addListTypes()
{
    using Lists = TypeList<SmallVector<E, unsigned short, DefaultMemoryAllocator, 8>,
        SmallVector<E, unsigned int, DefaultMemoryAllocator, 8>,
        SmallVector<E, unsigned long, DefaultMemoryAllocator, 8>>;
    [this]<class... L>(TypeList<L...>) {
        (m_entries.push_back({ std::make_unique<BufferSet::TypedBufferOfLists<L>>(std::string(), true, L()) }), ...);
    }(Lists {});
}

} // namespace Merix::Core
