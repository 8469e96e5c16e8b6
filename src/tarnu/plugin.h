// SPDX-License-Identifier: MIT
// Backends in shared objects, loaded by tarnu_register_plugin.
#pragma once

// Unloads every plugin loaded since the last reset. Called by tarnu_reset
// once the open backend is closed and the registry emptied, since the
// registry's copies pointed into them.
void tarnu__unload_plugins(void);
