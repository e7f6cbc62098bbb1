#ifndef ZORV_D3D11_SHADER_PROGRAM_TABLE_H
#define ZORV_D3D11_SHADER_PROGRAM_TABLE_H

#include "commands/ProgramCommands.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace d3d11 {

// The render core's shader and program table in its Direct3D 11 form:
// shader resources hold copies of their texts; a program is compiled by a
// command of the first group and shaders and programs are freed by
// commands of the last group. Every context argument is the CommandBuffer*
// of the caller (null: what would be a command is done at once).
class ShaderProgramTable : public zorv::ShaderProgramTable
{
public:
    explicit ShaderProgramTable(Allocator& allocator) : m_allocator(allocator) {}
    ~ShaderProgramTable() override {}

    zorv::ProgramRecord* createProgram(zorv::ProgramKey const& key, void* context, void* argument) override;
    zorv::ShaderRecord* createShader(zorv::ShaderKey const& key, void* context) override;
    void destroyShader(zorv::ShaderRecord* shader, void* context) override;
    void destroyProgram(zorv::ProgramRecord* program, void* context) override;

    // A program of a vertex and a pixel shader source, each with its defines
    // text (null: none); one more reference when it exists already.
    ProgramResource* acquire(char const* vertexSource, char const* vertexDefines, char const* pixelSource,
                             char const* pixelDefines, CommandBuffer& commands);
    void release(zorv::ProgramRecord* program, CommandBuffer& commands) { releaseProgram(program, &commands); }

    Allocator& allocator() { return m_allocator; }

private:
    Allocator& m_allocator;
};

} // namespace d3d11
} // namespace zorv

#endif
