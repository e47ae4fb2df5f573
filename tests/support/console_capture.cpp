#include "console_capture.h"
