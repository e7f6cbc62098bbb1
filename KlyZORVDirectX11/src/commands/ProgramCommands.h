#ifndef ZORV_D3D11_PROGRAM_COMMANDS_H
#define ZORV_D3D11_PROGRAM_COMMANDS_H

#include <d3d11.h>

#include "zorv/Command.h"
#include "zorv/Tables.h"

namespace zorv {
namespace d3d11 {

// A shader of the program table: the generic record (its key's texts point
// at the copies that follow the record in the same allocation), the
// compiled shader object, its code and the compiler's messages (all none
// until a program using the shader was created on the device).
struct ShaderResource : zorv::ShaderRecord
{
    ID3D11DeviceChild* shader;
    ID3DBlob* code;
    ID3DBlob* errors;
};

// A program: the two shader resources of its key. It has no Direct3D object
// of its own; its pipelines use the two shader objects.
struct ProgramResource : zorv::ProgramRecord
{
};

// A shader object with the code it was made from.
struct CompiledShader
{
    ID3D11DeviceChild* shader;
    ID3DBlob* code;
};

// A shader resource for the key from the allocator: the source and the
// defines copied behind the record (the defines at the next 16-byte boundary
// after the source's terminator). None when the allocation fails or the key
// has no source.
ShaderResource* newShaderResource(zorv::ShaderKey const& key, Allocator& allocator);
// Bytes of the one allocation of a shader resource for the key.
uint32_t shaderResourceSize(zorv::ShaderKey const& key);

// Compiles the program's two shaders (each only while it has no object yet)
// with their defines as macros: a command of the first group. Status 1 and
// a trace of the compiler's messages when a shader does not compile.
Command* createProgramCommand(ProgramResource* program, Allocator& allocator);
// Releases the shader's object, code and messages, then frees the record
// through recordAllocator.
Command* destroyShaderCommand(ShaderResource* shader, Allocator& recordAllocator, Allocator& allocator);
// Frees the program record through recordAllocator.
Command* destroyProgramCommand(ProgramResource* program, Allocator& recordAllocator, Allocator& allocator);

// What the compiling gives a program's pipelines.
CompiledShader vertexShaderOf(zorv::ProgramRecord const* program);
CompiledShader pixelShaderOf(zorv::ProgramRecord const* program);

} // namespace d3d11
} // namespace zorv

#endif
