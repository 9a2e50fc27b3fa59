#pragma once

// A cache line on the machines the programs run on. The counter and the guard, and each worker's
// trace, are aligned to it so that the lines written at every hit hold no read-mostly data of the
// other workers.
inline constexpr unsigned cache_line_size = 64;
