// A daemon folder that reaches into the management server: the check must refuse it.
#include "server/store.h"
