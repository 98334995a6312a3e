#pragma once

#include "core/units/formatter.h"
#include "core/units/quantity.h"

#include <memory>
#include <string>

namespace Merix::Core {

/// Any quantity behind one type, for lists of mixed values (particle information, per-item quantities of
/// buffer columns) that are printed or converted without knowing the value type.
class QuantityWrapper
{
public:
    class Wrapper
    {
    public:
        virtual ~Wrapper();
        virtual std::string toString(Units::TextualRepresentation representation) const = 0;
        virtual const Units::Unit& unit() const = 0;
        virtual std::unique_ptr<const Wrapper> convertTo(const Units::Unit& target) const = 0;
        virtual std::unique_ptr<const Wrapper> clone() const = 0;
    };

    /// Wraps a scalar or vec3d quantity (vec3f values are wrapped widened to vec3d).
    template <class Q>
    class WrapperImpl final : public Wrapper
    {
    public:
        explicit WrapperImpl(const Q& quantity);

        /// The value printed as a standard stream prints it ("(x, y, z)" for vectors), with its unit.
        std::string toString(Units::TextualRepresentation representation) const override;
        const Units::Unit& unit() const override { return m_quantity.unit(); }
        std::unique_ptr<const Wrapper> convertTo(const Units::Unit& target) const override;
        std::unique_ptr<const Wrapper> clone() const override;

        const Q& quantity() const { return m_quantity; }

    private:
        Q m_quantity;
    };

    explicit QuantityWrapper(std::unique_ptr<const Wrapper> wrapper);
    QuantityWrapper(const QuantityWrapper& other);
    // Built once and then copied.
    QuantityWrapper& operator=(const QuantityWrapper&) = delete;
    ~QuantityWrapper();

    // An empty wrapper (made from a null pointer) only copies and destroys; these log and throw
    // std::logic_error on it.
    std::string toString(Units::TextualRepresentation representation) const;
    const Units::Unit& unit() const;
    QuantityWrapper convertTo(const Units::Unit& target) const;

    /// Null for an empty wrapper.
    const Wrapper* wrapped() const { return m_wrapper.get(); }

private:
    const Wrapper& checkedWrapper() const;

    std::unique_ptr<const Wrapper> m_wrapper;
};

extern template class QuantityWrapper::WrapperImpl<ScalarQuantity>;
extern template class QuantityWrapper::WrapperImpl<Vec3dQuantity>;

} // namespace Merix::Core
