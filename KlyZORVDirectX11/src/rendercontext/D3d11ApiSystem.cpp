/*
 * Hands out one shared table of the linked system entry points, in field order.
 */
#include "rendercontext/D3d11Api.h"

namespace zorv {
namespace d3d11 {

D3d11Api const& systemD3d11Api()
{
    static D3d11Api const api = {&CreateDXGIFactory1, &D3D11CreateDevice, &D3DCompile, &D3DReflect};
    return api;
}

} // namespace d3d11
} // namespace zorv
