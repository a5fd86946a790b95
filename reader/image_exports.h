// The image export interface, as the rest of this tree includes it; installed as
// <zelvora/image_exports.h>.
#pragma once

#include "include/zelvora/image_exports.h"
