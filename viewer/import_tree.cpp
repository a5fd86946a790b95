#include "import_tree.h"
