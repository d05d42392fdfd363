// The management server reaching into the daemon's folders: the check must refuse it.
#include "protect/vault.h"
