#ifndef KLY_ROMFS_FS_OVERLAY_FORWARD_H
#define KLY_ROMFS_FS_OVERLAY_FORWARD_H

// The overlay interface lives beside the paths that consult it; this name
// stays for older includes.
#include "path/KlyFSOverlay.h"

#endif
