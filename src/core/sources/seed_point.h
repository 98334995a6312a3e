#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

class SeedPointFactory;

/// A point in space; shows its factory's sphere.
class SeedPoint : public Spatial
{
    Q_OBJECT

public:
    explicit SeedPoint(SeedPointFactory* factory);
    ~SeedPoint() override;

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

private:
    SeedPointFactory* m_seedPointFactory;
};

} // namespace Merix::Core
