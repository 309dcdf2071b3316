// The per-file option context: what one file's option string and preset
// lines set, consumed by the opening of that file. Its lists and fields are
// completed with the engine's option table.
#pragma once

struct TOptionsContext {
};
