#include "KlyTestMemory.h"
