// The reader's interface, as the rest of this tree includes it; installed as
// <zelvora/import_list.h>.
#pragma once

#include "include/zelvora/import_list.h"
