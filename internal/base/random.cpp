#include "internal/base/random.h"
