#include "internal/base/files.h"
