#include "internal/base/text.h"
