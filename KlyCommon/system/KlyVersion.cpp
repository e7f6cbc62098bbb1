/*
 * The product string repeats the name and version literals, so change them together.
 */
#include "system/KlyVersion.h"

extern "C" {

char const* kly_get_version_string() { return "6.3.1.115240"; }
char const* kly_get_product_name_string() { return "QW Varnok KLY"; }
char const* kly_get_product_string() { return "QW Varnok KLY 6.3.1.115240"; }

}
