#ifndef KLY_WIDGET_SCRIPT_FUNCTIONS_H
#define KLY_WIDGET_SCRIPT_FUNCTIONS_H

class KlyCoreRuntime;
class KlyParameterStackImpl;

namespace klyws {

// widgetGetChildCount(widget) -> int32: the widget's number of children (0
// without a widget). The bound target is the core runtime.
void widgetGetChildCount(void* core, KlyParameterStackImpl& stack);
// getLineCount(widget) -> int32: 0 for no label, 1 for a label without
// MultiLine, else the number of lines the text engine lays the label's text
// out in (0 without engine or font). The bound target is the core runtime.
void getLineCount(void* core, KlyParameterStackImpl& stack);

// Binds both functions in the core's model (names it does not declare stay
// unbound) and resolves the line counter's references against the core's
// view factory.
void bindWidgetFunctions(KlyCoreRuntime* core);

} // namespace klyws

#endif
