#!/usr/bin/env python3
"""Rewrites the GPU forwarder section of runtime/include/vnrt/tensor.h from
the one list of backend entries, runtime/tensor/gpu_entries.h.

Run it after changing the list; the build checks nothing itself, but the
exports test fails when a declared forwarder is not exported or the reverse."""
import re
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
entries = root / "runtime/tensor/gpu_entries.h"
header = root / "runtime/include/vnrt/tensor.h"

BEGIN = "/* ---- GPU backend forwarders (vn_native_vl_) -------------------------------- */\n"
END = "VN_END_DECLS\n"

rows = re.findall(r"^VN_GPU_ENTRY\((\w+),\s*(\w+),\s*([^,]+),\s*\((.*)\)\)\s*$",
                  entries.read_text(), re.M)
lines = [BEGIN, "\n",
         "/* One export per entry vl_<name> of the backend library libvlgpu.so, loaded\n",
         " * once from the running program's directory.  Arguments pass through\n",
         " * unchanged.  Without the backend (or the entry): backend_kind, device_count,\n",
         " * mem_free, mem_total and malloc return 0, the two norm_owned kernels -2,\n",
         " * every other function -1 after one message on standard error per process.\n",
         " * Functions listed with VN_ANY_ARGS take what the backend entry takes. */\n",
         "#ifdef __cplusplus\n#define VN_ANY_ARGS ...\n#else\n#define VN_ANY_ARGS\n#endif\n"]
for name, _failure, result, params in rows:
    params = params.replace("VN_GPU_ANY_ARGS", "VN_ANY_ARGS")
    space = "" if result.endswith("*") else " "
    lines.append(f"VN_API {result}{space}vn_native_vl_{name}({params});\n")
lines.append("\n")

text = header.read_text()
start = text.index(BEGIN)
stop = text.index(END, start)
header.write_text(text[:start] + "".join(lines) + text[stop:])
print(f"{len(rows)} forwarders written to {header.relative_to(root)}", file=sys.stderr)
