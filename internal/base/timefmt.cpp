#include "internal/base/timefmt.h"
