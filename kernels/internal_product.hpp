#pragma once

namespace matbench {

// Phase 2: c ← a·b by general_product(), which is handed the three matrices
// through descriptor records and knows nothing of their band structure. The
// descriptors are filled here, on every call, inside the timed interval.
void internal_product();

}  // namespace matbench
