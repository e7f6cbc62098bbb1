#ifndef ZORV_D3D11_MODEL_PROGRAMS_H
#define ZORV_D3D11_MODEL_PROGRAMS_H

#include "commands/WidgetPrograms.h"

namespace zorv {
namespace d3d11 {

// The Phong program of model meshes (entry `main` in both stages). One
// source for every variant: the #define lines of a material key
// (writeModelDefines) select textures, light counts, coordinate sets and
// transparency. The stage signature between the two stages is the same in
// every variant (absent inputs give zeros), so any vertex variant links to
// any pixel variant.
WidgetProgram const& modelPhongProgram();

// The program that draws a model's frame buffer into the pass as a textured
// quad (cbViewCache and cbModelParams, texture and sampler at slot 0).
WidgetProgram const& modelCompositeProgram();

} // namespace d3d11
} // namespace zorv

#endif
