#pragma once

// A collider without trees whose steps do nothing: for tests that need a collider object but no neighbour
// search, or that check what a pass does when it finds no trees to search.

#include "core/spatial/collider.h"
#include "core/utility/constants.h"

namespace Merix::Test {

class TreelessCollider : public Core::Collider
{
public:
    bool init(Core::Constants::InitMode) override { return true; }
    void update(double) override { }
    bool doPreprocess() override { return true; }
    bool doPostprocess() override { return true; }
    int inputObjectTypes() const override { return 22; }
    bool removeEntries(Core::ParticleColliderInterface*) override { return true; }

protected:
    void resetSpecificContent() override { }
    bool constructGrid(double, bool) override { return true; }
    void collisionQuery(double) override { }
};

} // namespace Merix::Test
