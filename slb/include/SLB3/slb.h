#pragma once

// The binding library: namespaces and tables, bound functions with their conversions, and host
// objects as typed userdata.

#include "SLB3/conversion.h"
#include "SLB3/function.h"
#include "SLB3/object.h"
#include "SLB3/table.h"
