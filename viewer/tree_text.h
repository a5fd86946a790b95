#pragma once
// Rendering of tree items as clipboard text (portable).
