// Registers the program's embedded resources (help document, logo, the icon at each size). The resources live in a
// static library, so the first window that needs them registers them; later calls do nothing.
#pragma once

void EnsureTarvikResources();
