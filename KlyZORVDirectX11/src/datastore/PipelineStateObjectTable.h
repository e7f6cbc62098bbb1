#ifndef ZORV_D3D11_PIPELINE_STATE_OBJECT_TABLE_H
#define ZORV_D3D11_PIPELINE_STATE_OBJECT_TABLE_H

#include <d3d11.h>

#include "datastore/StateTables.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"
#include "zorv/Tables.h"

namespace zorv {
namespace d3d11 {

// What a pipeline combines: the input elements of its layout, the program
// and the blend, depth-stencil and rasterizer entries of the state tables.
struct PipelineStateDescription
{
    D3D11_INPUT_ELEMENT_DESC const* elements;
    uint32_t elementCount;
    zorv::ProgramRecord* program;
    BlendStateTable::Entry* blend;
    DepthStencilStateTable::Entry* depthStencil;
    RasterizerStateTable::Entry* rasterizer;
};

// A pipeline state entry. One allocation holds the entry, a copy of the
// input elements (the key's element pointer points at it) and behind them
// the copied semantic names the copied elements point at.
struct PipelineStateEntry
{
    HashNode link;
    PipelineStateDescription key;
    ID3D11InputLayout* inputLayout;
    uint32_t refCount;
    uint16_t pipelineKey;
    // Set once a draw skipped for a program that did not compile was
    // reported: one report per variant, not one per frame.
    uint8_t skipReported;
};

// The key of the pipeline states: elements compared by semantic index,
// format, input slot, byte offset, slot class, step rate and then semantic
// name as a string (fewer elements order first), then the four part
// pointers as bytes. The hash covers the same fields (names up to their
// terminator), so equal names at different addresses are one key.
int comparePipelineStateDescriptions(void const* a, void const* b);
uint32_t hashPipelineStateDescription(void const* key);
int compareInputElements(D3D11_INPUT_ELEMENT_DESC const& a, D3D11_INPUT_ELEMENT_DESC const& b);

// The pipeline states of one data store, reference counted: a new entry's
// input layout is made by a command of the first group (from the compiled
// code of the program's vertex shader), a released one's freed by a command
// of the last group. Every new entry takes the next value of the table's
// 8-bit pipeline key counter, which starts at 1 and wraps after 255 to 0.
class PipelineStateObjectTable
{
public:
    PipelineStateObjectTable() : m_allocator(nullptr), m_nextKey(1) {}

    bool init(Allocator& allocator);
    // Entries still held are freed, their input layouts left to the device
    // (their owners release them before, as the state tables' do).
    void destroy();

    // The entry for the description, one more reference when it exists; a
    // new one has the count 1 and its create command queued. None when out
    // of memory. The parts are not referenced here (the data store does).
    PipelineStateEntry* get(PipelineStateDescription const& description, CommandBuffer& commands);
    // True when this was the last reference: the entry is out of the table
    // and its destroy command queued (or, without memory for it, the layout
    // released and the entry freed at once).
    bool release(PipelineStateEntry* entry, CommandBuffer& commands);

    PipelineStateEntry* find(PipelineStateDescription const& description) const
    {
        return reinterpret_cast<PipelineStateEntry*>(m_table.find(&description));
    }
    uint32_t count() const { return m_table.count(); }
    uint8_t nextKey() const { return m_nextKey; }

private:
    Allocator* m_allocator;
    HashTable m_table;
    uint8_t m_nextKey;
};

} // namespace d3d11
} // namespace zorv

#endif
