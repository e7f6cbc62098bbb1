/*
 * Gives code that traces around property containers and the widget model a set of numeric channel
 * ids and, under matching names, the TraceChannel objects to trace through. The objects are only
 * declared here, so a binary that uses one needs its single definition elsewhere. Ids and objects
 * are tied by name alone: KLY_TRACE_ID_X belongs to KLY_X, and KLY_TRACE_ID_PRF_X to KLYPRF_X.
 * Both lists run in the same order, which makes it easy to check that an entry added to one is
 * also in the other.
 */
#ifndef KLY_PROPERTY_CONTAINER_TRACE_H
#define KLY_PROPERTY_CONTAINER_TRACE_H

#include "trace/KlyTraceServer.h"

// Trace and profiling channels of the property containers and the widget
// model. Every plug-in that carries them (this static library) defines the
// group, always with these names and ids.
enum KlyPropertyContainerTraceChannelId
{
    // Each value is written out, so moving an entry does not change its id. A new entry needs a
    // number that no other entry of this enum uses.
    KLY_TRACE_ID_PropertyContainer = 176,
    KLY_TRACE_ID_PropertyContainer_Factory = 177,
    KLY_TRACE_ID_PropertyContainer_Property = 178,
    KLY_TRACE_ID_WidgetSDK = 227,
    // The ids 57 to 75 follow each other without a gap, in the order of the names. A further name
    // sorted into this run needs an id from outside it, because shifting the later entries would
    // change ids that have to stay fixed.
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_readProperty = 57,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_dp_c = 58,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_dp_dp = 59,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_dp_wv = 60,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_wv_c = 61,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_wv_dp = 62,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_ler_wv_wv = 63,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_link = 64,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_16 = 65,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_32 = 66,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_8 = 67,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_bool = 68,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_resource = 69,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_list_string = 70,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_resource = 71,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_script = 72,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_string = 73,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_virtual = 74,
    KLY_TRACE_ID_PRF_PropertyContainer_Factory_read_virtual_list = 75,
    KLY_TRACE_ID_PRF_WidgetModel_GetFeaturePos = 130,
    KLY_TRACE_ID_PRF_WidgetModel_HasFeature = 131
};

// The id is not part of the declaration, so the compiler cannot notice an object that is defined
// with the wrong id.
extern kly::tracing::TraceChannel KLY_PropertyContainer;
extern kly::tracing::TraceChannel KLY_PropertyContainer_Factory;
extern kly::tracing::TraceChannel KLY_PropertyContainer_Property;
extern kly::tracing::TraceChannel KLY_WidgetSDK;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_readProperty;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_dp_c;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_dp_dp;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_dp_wv;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_wv_c;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_wv_dp;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_ler_wv_wv;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_link;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_16;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_32;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_8;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_bool;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_resource;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_list_string;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_resource;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_script;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_string;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_virtual;
extern kly::tracing::TraceChannel KLYPRF_PropertyContainer_Factory_read_virtual_list;
extern kly::tracing::TraceChannel KLYPRF_WidgetModel_GetFeaturePos;
extern kly::tracing::TraceChannel KLYPRF_WidgetModel_HasFeature;


#endif
