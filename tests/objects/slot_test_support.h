#pragma once

// Slots over owner types of the tests' own, and nodes that carry them, for the connection-slot tests.

#include "core/objects/node.h"
#include "core/utility/dirty_flag.h"
#include "core/objects/typed_connection_slot_impl.h"

#include <QtCore/QString>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Merix::Test {

using Observer = std::shared_ptr<Core::DirtyFlag::Observer>;

/// An observer on `flag`, reset so that only later changes show.
inline Observer observe(Core::DirtyFlag& flag)
{
    auto observer = std::make_shared<Core::DirtyFlag::Observer>();
    flag.addObserver(observer);
    observer->m_Dirty = false;
    return observer;
}

/// Owner objects of the "Link" test kind; they are not nodes, as a component that holds a slot is not.
struct Emitter
{
    std::string name;
};
struct Receiver
{
    std::string name;
};

using LinkInput = Core::InputConnectionSlot<Receiver, Emitter>;
using LinkOutput = Core::OutputConnectionSlot<Emitter, Receiver>;

/// An input of another instantiation, with the same type name as the "Link" kind.
struct Stranger
{ };
using StrangerInput = Core::InputConnectionSlot<Stranger, Emitter>;

/// Callback events in the order they happen, as text.
struct EventLog
{
    std::vector<std::string> events;

    void add(const std::string& event) { events.push_back(event); }
};

inline std::string flags(bool ownSideDestroyed, bool otherSideDestroyed)
{
    return std::string("(") + (ownSideDestroyed ? "true" : "false") + ", " + (otherSideDestroyed ? "true" : "false")
        + ")";
}

/// Registers add, remove and cleanup callbacks on `slot` that write "<tag> add <peer owner name>" and so on.
template <class Slot>
void recordCallbacks(Slot& slot, EventLog& log, const std::string& tag)
{
    slot.registerAddCallback([&log, tag](auto* peer) { log.add(tag + " add " + peer->name); });
    slot.registerRemoveCallback([&log, tag](auto* peer) { log.add(tag + " remove " + peer->name); });
    slot.registerCleanupCallback([&log, tag](auto* peer, bool own, bool other) {
        log.add(tag + " cleanup " + peer->name + " " + flags(own, other));
    });
}

/// A plain node with a name, for slots that need one.
class NamedNode : public Core::Node
{
public:
    explicit NamedNode(const QString& name) { setObjectName(name); }
    using Node::addBuiltInSlot;
};

/// A node with one "Chain" input (one peer) and one "Chain" output (any number). Its callbacks keep the
/// set of its peers and count cleanups in a state object that dies before its slots, and they follow the
/// rules of the cleanup flags: with its own side destroyed a callback leaves that state alone, with the
/// other side destroyed it makes no call into the other node. A wrong flag shows as a use after free.
class ChainNode : public Core::Node
{
public:
    using Slot = Core::TypedConnectionSlot<ChainNode, ChainNode>;

    struct State
    {
        std::set<const ChainNode*> peers;
        int cleanups = 0;
    };

    explicit ChainNode(const QString& name)
        : m_input(QStringLiteral("Chain"), this, this, 1)
        , m_output(QStringLiteral("Chain"), this, this)
    {
        setObjectName(name);
        addBuiltInSlot(&m_input);
        addBuiltInSlot(&m_output);
        for (Slot* slot : { static_cast<Slot*>(&m_input), static_cast<Slot*>(&m_output) }) {
            slot->registerAddCallback([this](ChainNode* peer) { m_state->peers.insert(peer); });
            slot->registerRemoveCallback([this](ChainNode* peer) { m_state->peers.erase(peer); });
            slot->registerCleanupCallback([this](ChainNode* peer, bool ownSideDestroyed, bool otherSideDestroyed) {
                if (!ownSideDestroyed)
                    m_state->cleanups += 1;
                if (!otherSideDestroyed)
                    peer->m_state->cleanups += 1;
            });
        }
    }

    Core::InputConnectionSlot<ChainNode, ChainNode> m_input;
    Core::OutputConnectionSlot<ChainNode, ChainNode> m_output;
    std::unique_ptr<State> m_state = std::make_unique<State>();
};

} // namespace Merix::Test
