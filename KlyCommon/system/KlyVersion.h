#ifndef KLY_VERSION_H
#define KLY_VERSION_H

#include "KlyExport.h"

// Constant texts that name the product and its version; never freed.
extern "C" {
KLY_EXPORT char const* kly_get_version_string();
KLY_EXPORT char const* kly_get_product_name_string();
KLY_EXPORT char const* kly_get_product_string();
}

#endif
