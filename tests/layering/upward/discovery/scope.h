#pragma once
// Breaks the layering on purpose: discovery sits below protect.
#include "core/error.h"
#include "protect/policy.h"
