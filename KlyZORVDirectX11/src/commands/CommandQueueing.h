#ifndef ZORV_D3D11_COMMAND_QUEUEING_H
#define ZORV_D3D11_COMMAND_QUEUEING_H

#include <new>
#include <utility>

#include "zorv/Command.h"

namespace zorv {
namespace d3d11 {

// The two insertion-ordered groups of a command buffer.
enum class CommandGroup
{
    kFirst,
    kLast
};

// A command constructed in memory of the buffer's allocator; none when that
// memory cannot be had.
template <typename C, typename... Args>
C* makeCommand(CommandBuffer& commands, char const* tag, Args&&... args)
{
    void* raw = commands.allocator->allocate(sizeof(C), tag, __LINE__);
    return raw != nullptr ? new (raw) C(std::forward<Args>(args)...) : nullptr;
}

// Destroys and frees a command that was not queued.
inline void dropCommand(CommandBuffer& commands, Command* command)
{
    command->~Command();
    commands.allocator->free(command);
}

// Appends the command to the group; a command that cannot be queued is
// dropped. False for no command or a full queue.
inline bool queueCommand(CommandBuffer& commands, CommandGroup group, Command* command)
{
    if (command == nullptr)
        return false;
    if (group == CommandGroup::kFirst ? commands.appendSetup(command) : commands.appendTeardown(command))
        return true;
    dropCommand(commands, command);
    return false;
}

// Makes and queues a command in one step.
template <typename C, typename... Args>
bool queueNewCommand(CommandBuffer& commands, CommandGroup group, char const* tag, Args&&... args)
{
    return queueCommand(commands, group, makeCommand<C>(commands, tag, std::forward<Args>(args)...));
}

} // namespace d3d11
} // namespace zorv

#endif
