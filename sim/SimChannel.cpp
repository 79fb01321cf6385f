#include "sim/SimChannel.h"
