#include "core/utility/sampling/halton_sampler.h"

#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace Merix::Core {

HaltonSequence::HaltonSequence(std::uint64_t base)
    : m_Base(base)
{ }

double HaltonSequence::radicalInverse(std::uint64_t i, std::uint64_t base)
{
    if (i == 0)
        return 0.0;
    const double invBase = 1.0 / static_cast<double>(base);
    double f = 1.0;
    double sum = 0.0;
    for (;;) {
        const std::uint64_t digit = i % base;
        f *= invBase;
        sum += static_cast<double>(digit) * f;
        if (i < base)
            break;
        i /= base;
    }
    return sum;
}

void HaltonSequence::extendTo(std::uint64_t count)
{
    if (count <= m_Values.size())
        return;
    m_Values.reserve(count);
    for (std::uint64_t i = m_Values.size(); i < count; ++i)
        m_Values.push_back(radicalInverse(i, m_Base));
}

HaltonSequence& HaltonSequenceCache::sequence(std::uint64_t base)
{
    std::unique_ptr<HaltonSequence>& entry = m_Sequences[base];
    if (!entry)
        entry = std::make_unique<HaltonSequence>(base);
    return *entry;
}

template <int D, class T>
HaltonSampler<D, T>::HaltonSampler(std::uint64_t blockLength)
    : m_BlockLength(blockLength)
{
    HaltonSequenceCache& cache = InlineSingleton<HaltonSequenceCache>::Instance();
    for (int d = 0; d < D; ++d) {
        HaltonSequence& sequence = cache.sequence(getBase(static_cast<std::uint64_t>(d)));
        sequence.extendTo(blockLength);
        m_pSequences[d] = &sequence;
    }
}

template <int D, class T>
HaltonSampler<D, T>::~HaltonSampler() = default;

template <int D, class T>
std::uint64_t HaltonSampler<D, T>::getBase(std::uint64_t d)
{
    static constexpr std::uint64_t kPrimes[]
        = { 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97 };
    if (d >= std::size(kPrimes))
        throwCritical<std::invalid_argument>(
            "Halton sequences are available for " + std::to_string(std::size(kPrimes)) + " dimensions only!");
    return kPrimes[d];
}

template <int D, class T>
SaltedHaltonSampler<D, T>::SaltedHaltonSampler(std::uint64_t blockLength)
    : HaltonSampler<D, T>(blockLength)
{
    static_assert(D == 2, "salts are chosen for the plane");
    // A fresh generator per sampler: equal block lengths give equal salts.
    std::minstd_rand0 generator;
    auto draw = [&generator]() { return static_cast<T>(static_cast<double>(generator() - 1) / 2147483645.0); };
    const std::uint64_t n = blockLength;
    const std::uint64_t m = std::min<std::uint64_t>(n, 10);
    constexpr int kAttempts = 100;
    for (std::uint64_t k = 0; k < kSaltCount; ++k) {
        Math::vec<D, T> candidate;
        bool joined = false;
        for (int attempt = 0; attempt < kAttempts && !joined; ++attempt) {
            const T x = draw();
            const T y = draw();
            candidate = Math::vec<D, T>(x, y);
            if (k < 2 || n == 0) {
                joined = true;
                break;
            }
            joined = true;
            for (std::uint64_t a = k * n - m; a < k * n && joined; ++a) {
                const Math::vec<D, T> last = pointWithSalt(a, m_Salts[k - 1]);
                for (std::uint64_t b = k * n; b < k * n + m; ++b) {
                    if ((pointWithSalt(b, candidate) - last).squaredLength() < T(0.001)) {
                        joined = false;
                        break;
                    }
                }
            }
        }
        if (!joined)
            qInfo() << "Unable to join halton sequences!";
        m_Salts[k] = candidate;
    }
}

template <int D, class T>
void SaltedHaltonSampler<D, T>::refuseEmptyBlock()
{
    throwCritical<std::invalid_argument>("A Halton sampler of block length 0 has no points to sample!");
}

template class HaltonSampler<2, float>;
template class SaltedHaltonSampler<2, float>;

} // namespace Merix::Core
