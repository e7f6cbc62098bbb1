#ifndef ZORV_D3D11_API_H
#define ZORV_D3D11_API_H

#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi.h>

namespace zorv {
namespace d3d11 {

// The DXGI, device, compiler and reflection entry points of the render
// context as one table, so that tests can wrap one call and make it fail.
// Everything else goes through the COM objects these calls hand out.
struct D3d11Api
{
    HRESULT(WINAPI* createDxgiFactory1)(REFIID riid, void** factory);
    HRESULT(WINAPI* createDevice)(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                                  D3D_FEATURE_LEVEL const* featureLevels, UINT levelCount, UINT sdkVersion,
                                  ID3D11Device** device, D3D_FEATURE_LEVEL* obtainedLevel,
                                  ID3D11DeviceContext** context);
    HRESULT(WINAPI* compile)(void const* source, SIZE_T sourceSize, char const* sourceName,
                             D3D_SHADER_MACRO const* defines, ID3DInclude* include, char const* entryPoint,
                             char const* target, UINT flags1, UINT flags2, ID3DBlob** code, ID3DBlob** errors);
    HRESULT(WINAPI* reflect)(void const* code, SIZE_T codeSize, REFIID riid, void** reflector);
};

// The linked system libraries (d3d11, dxgi, d3dcompiler).
D3d11Api const& systemD3d11Api();

} // namespace d3d11
} // namespace zorv

#endif
