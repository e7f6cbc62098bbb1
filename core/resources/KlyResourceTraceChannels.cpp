/*
 * Defines the channel objects that the other sources of this library trace and profile through. A
 * new channel needs an id in the header's enum, an extern declaration there and a definition here
 * that joins the name to that id.
 */
#include "KlyResourceTraceChannels.h"

kly::tracing::TraceChannel KLY_TypeManager("KLY_TypeManager", KLY_TRACE_ID_TypeManager, 0);
kly::tracing::TraceChannel KLY_Resourcer("KLY_Resourcer", KLY_TRACE_ID_Resourcer, 0);
kly::tracing::TraceChannel KLY_Loader_Path("KLY_Loader_Path", KLY_TRACE_ID_Loader_Path, 0);
kly::tracing::TraceChannel KLYPRF_Resourcer_restore("KLYPRF_Resourcer_restore",
                                                    KLY_TRACE_ID_PRF_Resourcer_restore, 0);
kly::tracing::TraceChannel KLYPRF_Resourcer_restore_load("KLYPRF_Resourcer_restore_load",
                                                         KLY_TRACE_ID_PRF_Resourcer_restore_load, 0);
kly::tracing::TraceChannel KLYPRF_font_config_loader("KLYPRF_font_config_loader",
                                                     KLY_TRACE_ID_PRF_font_config_loader, 0);
kly::tracing::TraceChannel KLYPRF_path_loader("KLYPRF_path_loader", KLY_TRACE_ID_PRF_path_loader, 0);
