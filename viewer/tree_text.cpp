#include "tree_text.h"
