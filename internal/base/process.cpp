#include "internal/base/process.h"
