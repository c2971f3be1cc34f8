#include "support/ServerTestSupport.h"
