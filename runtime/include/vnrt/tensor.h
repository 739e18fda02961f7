/* vnrt/tensor.h — vn_dyn_tensor_, vn_tensor_, velt_ai_, vn_bpe_ and the vn_native_vl_ GPU forwarders. */
#ifndef VNRT_TENSOR_H
#define VNRT_TENSOR_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Element types, tensor records and storage ----------------------------- */

/* ---- Budgets, workspaces and parallel loops -------------------------------- */

/* ---- Evaluator ------------------------------------------------------------- */

/* ---- Views, transfers and shape helpers ------------------------------------ */

/* ---- Row kernels (velt_ai_) ------------------------------------------------ */

/* ---- BPE tokenizer --------------------------------------------------------- */

/* ---- GPU backend forwarders (vn_native_vl_) -------------------------------- */

VN_END_DECLS

#endif /* VNRT_TENSOR_H */
