#include "internal/base/cancel.h"
