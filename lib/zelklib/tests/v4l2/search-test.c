#include "ztest.h"
const ZtCase zt_cases[] = { { NULL, NULL, NULL } };
