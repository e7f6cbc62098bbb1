#ifndef KLY_STANDARD_WIDGET_TABLES_H
#define KLY_STANDARD_WIDGET_TABLES_H

#include "KlyWidgetLibraryRecords.h"

// The standard widget set's static descriptor tables (13 functions, 41
// widget types, 51 features). Each getter writes the record count.
FunctionDescriptor* klyStandardFunctionDescriptors(unsigned& count);
WidgetTypeDescriptor* klyStandardWidgetTypeDescriptors(unsigned& count);
FeatureDescriptor* klyStandardFeatureDescriptors(unsigned& count);

#endif
