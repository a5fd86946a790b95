// The image import interface, as the rest of this tree includes it; installed as
// <zelvora/image_imports.h>.
#pragma once

#include "include/zelvora/image_imports.h"
