#ifndef ZORV_D3D_DEVICE_FIXTURE_H
#define ZORV_D3D_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "D3dTestDisplay.h"
#include "ZorvTestAllocator.h"
#include "rendercontext/RenderContextImpl.h"
#include "zorv/Command.h"

namespace zorvd3dtest {

// A render context on a 16 x 16 test window and a command buffer that run()
// executes the way the back-end does (render context as third context)
// and renews. `records` is the allocator under test: nothing of it may be
// left at the end.
class DeviceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_context = zorv::d3d11::RenderContextImpl::create(m_allocator, &m_display);
        ASSERT_NE(m_context, nullptr);
        ASSERT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
    }
    void TearDown() override
    {
        if (m_commands != nullptr)
            zorv::CommandBuffer::destroy(m_frame, m_commands);
        zorv::d3d11::RenderContextImpl::destroy(m_allocator, m_context);
    }
    zorv::CommandStatus run() { return run(m_context); }
    zorv::CommandStatus run(zorv::d3d11::RenderContext* context)
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::execute(status, *m_commands, nullptr, nullptr, context, &m_frame);
        zorv::CommandBuffer::destroy(m_frame, m_commands);
        m_commands = nullptr;
        EXPECT_TRUE(zorv::CommandBuffer::create(m_frame, m_commands));
        return status;
    }
    std::vector<uint8_t> bytes(ID3D11Buffer* buffer)
    {
        return readBuffer(m_context->getDevice(), m_context->getDeviceContext(), buffer);
    }

    TestDisplay m_display{16, 16};
    zorvtest::GuardedAllocator m_allocator;
    zorvtest::GuardedAllocator m_records;
    zorvtest::GuardedAllocator m_frame;
    zorv::d3d11::RenderContextImpl* m_context = nullptr;
    zorv::CommandBuffer* m_commands = nullptr;
};

} // namespace zorvd3dtest

#endif
