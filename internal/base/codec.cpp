#include "internal/base/codec.h"
