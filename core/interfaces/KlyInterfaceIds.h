#ifndef KLY_INTERFACE_IDS_H
#define KLY_INTERFACE_IDS_H

#include <stdint.h>

// Numbers that the plug-ins exchange over the messenger: message ids,
// interface ids (published with KLY_INTERFACE_TOKEN or kept in the interface
// registry of a core runtime) and the 16-bit value that a publisher sends
// with an interface. The ids of the base library (messenger, loader, task
// performer, system messages) stay in messenger/KlyMessenger.h, those of the
// resourcer and the type manager in KlyResourcer.h. One constant per line, so
// that every component appends its own.

// --- Messages of the core plug-in ------------------------------------------
constexpr uint32_t KLY_MID_KLY_CORE_LOAD_MODEL = 300;
constexpr uint32_t KLY_MID_KLY_CORE_CREATE_CORE = 303;
constexpr uint32_t KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP = 304;
constexpr uint32_t KLY_MID_KLY_CORE_CREATE_CORE_HOOK_OBX_WORKLOOP = 306;
constexpr uint32_t KLY_MID_KLY_CORE_DATAPOOL_DECLARATION = 308;
constexpr uint32_t KLY_MID_KLY_CORE_DATAPOOL_VALUES = 309;
constexpr uint32_t KLY_MID_KLY_CORE_DATAPOOL_PARTITION = 310;
constexpr uint32_t KLY_MID_KLY_CORE_STATEMACHINE_MODEL = 311;
constexpr uint32_t KLY_MID_KLY_CORE_RESOURCE_MODEL = 312;
constexpr uint32_t KLY_MID_KLY_TYPE_MANAGER_TYPES_FILE = 317;
constexpr uint32_t KLY_MID_KLY_CORE_DEBUG_DATABASE = 318;
constexpr uint32_t KLY_MID_KLY_ENABLE_STATE_MACHINE = 320;
constexpr uint32_t KLY_MID_KLY_CORE_DISABLE_SCRIPT_TRACE = 321;

// --- Messages of the display manager ----------------------------------------
constexpr uint32_t KLY_MID_KLY_VIEWFACTORY_BINARY = 450;
constexpr uint32_t KLY_MID_KLY_FREETYPE_STREAM_TYPE = 510;
constexpr uint32_t KLY_MID_KLY_SCENE_CONFIGURATION_TEXT = 511;
constexpr uint32_t KLY_MID_KLY_SCENE_CONFIGURATION_INT32 = 512;
constexpr uint32_t KLY_MID_KLY_SCENE_CONFIGURATION_BOOL = 513;
constexpr uint32_t KLY_MID_KLY_FREETYPE_REPLACEMENT_GLYPH = 514;
constexpr uint32_t KLY_MID_KLY_FREETYPE_CACHE_CONFIGURATION = 515;
constexpr uint32_t KLY_MID_KLY_TOUCH_SCREEN = 550;
constexpr uint32_t KLY_MID_KLY_EVDEV_DEBUG = 551;

// --- Messages of the renderers ----------------------------------------------
constexpr uint32_t KLY_MID_KLY_RENDERER_ENABLE = 516;
constexpr uint32_t KLY_MID_KLY_RENDERER_DISABLE = 517;
constexpr uint32_t KLY_MID_KLY_RENDERER_DISABLED = 518;
constexpr uint32_t KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION = 519;
constexpr uint32_t KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION = 520;
constexpr uint32_t KLY_MID_KLY_RENDERER_DISPLAY = 552;

// --- Messages of the service plug-in ----------------------------------------
// UInt16 port of the service port; optional second parameter: a dotted IPv4
// text (STRBUF) to listen on instead of 127.0.0.1 ("0.0.0.0" for all).
constexpr uint32_t KLY_MID_KLY_SERVICE_MAPPER_PORT = 305;
// UInt32 service id whose connections run on a work loop of their own.
constexpr uint32_t KLY_MID_KLY_SERVICE_MAPPER_OWN_WORKLOOP = 315;
// Ptr host text (dotted IPv4), UInt16 port: the report stream connects there.
constexpr uint32_t KLY_MID_KLY_REPORT_TARGET = 319;

// --- Service ids on the service port -----------------------------------------
constexpr uint32_t KLY_SID_REMOTE_FRAMEBUFFER = 1;
constexpr uint32_t KLY_SID_MONITOR = 4;
constexpr uint32_t KLY_SID_REPORT = 5;
constexpr uint32_t KLY_SID_IPC = 6;
constexpr uint32_t KLY_SID_FIRST_DYNAMIC = 255;

// --- Run levels -----------------------------------------------------------------
// The level at which the IPC services and the remote tools' holds act.
constexpr uint16_t KLY_RUNLEVEL_IPC = 752;

// --- Interfaces ---------------------------------------------------------------
constexpr uint32_t KLY_IID_CORE_RUNTIME = 50;
constexpr uint32_t KLY_IID_MODEL_CONTEXT = 52;
constexpr uint32_t KLY_IID_SERVICE_MAPPER = 55;
constexpr uint32_t KLY_IID_REMOTE_FRAMEBUFFER = 56;
constexpr uint32_t KLY_IID_REPORT_SERVICE = 59;
// Kept in a core runtime's interface registry.
constexpr uint32_t KLY_IID_CORE_TIMER = 61;
constexpr uint32_t KLY_IID_STEP_MONITOR = 62;
constexpr uint32_t KLY_IID_POPUP_STACK_MANAGER_FACTORY = 63;
constexpr uint32_t KLY_IID_FOCUS_MANAGER = 66;
constexpr uint32_t KLY_IID_LAYOUT_MANAGER = 67;
// The OpenVG renderer's callbacks of one scene (published at run level 754).
constexpr uint32_t KLY_IID_OPENVG_RENDERER = 71;
constexpr uint32_t KLY_IID_RENDERER_DISPLAY_FACTORY = 77;
constexpr uint32_t KLY_IID_SCENE = 78;
constexpr uint32_t KLY_IID_VISUAL_SCENE = 79;
constexpr uint32_t KLY_IID_SCENE_CONFIGURATION_MAP = 82;
constexpr uint32_t KLY_IID_TOUCH_CONFIGURATION_MAPPER = 83;
constexpr uint32_t KLY_IID_RENDERER = 85;
constexpr uint32_t KLY_IID_PROGRAM_STATE_OBSERVER = 86;
// Kept in a core runtime's interface registry.
constexpr uint32_t KLY_IID_TEXT_ENGINE = 88;
constexpr uint32_t KLY_IID_WIDGET_LIBRARY = 251;
constexpr uint32_t KLY_IID_VIEW_FACTORY = 402;
// The host application's native window on the device (KlyAndroid).
constexpr uint32_t KLY_IID_ANDROID = 502;

// --- Values sent with an interface publication ------------------------------
constexpr uint16_t KLY_IVERSION_CORE_RUNTIME = 1001;
// Model contexts and resourcers.
constexpr uint16_t KLY_IVERSION_MODEL_CONTEXT = 501;
// Scene roots (KLY_IID_SCENE and KLY_IID_VISUAL_SCENE).
constexpr uint16_t KLY_IVERSION_SCENE = 1000;
constexpr uint16_t KLY_IVERSION_VIEW_FACTORY = 402;
constexpr uint16_t KLY_IVERSION_RENDERER = 755;
constexpr uint16_t KLY_IVERSION_OPENVG_RENDERER = 755;
// The service mapper: the run level at which it is ready.
constexpr uint16_t KLY_IVERSION_SERVICE_MAPPER = 101;
constexpr uint16_t KLY_IVERSION_REMOTE_FRAMEBUFFER = 752;
constexpr uint16_t KLY_IVERSION_REPORT_SERVICE = 102;
// Every other publication.
constexpr uint16_t KLY_IVERSION_NONE = 0;

#endif
