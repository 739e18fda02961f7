// vn-sanitize: address
// The evaluator and the front ends against numpy: random mixed-dtype
// products, broadcast ops and reductions, cross-entropy and softmax, layer
// and RMS normalisation with their three gradients, rotary embedding both
// ways, rsqrt, the CSR product and index select, sent to a small f64 script
// (tests/tensor/numpy_oracle.py under Debian's /usr/bin/python3).  Every
// result must be within one unit in the last place of numpy's value rounded
// to the stored type.  Outputs are f32, f16 or bf16, whose last place lies
// far above any difference between two orders of an f64 sum; the loss,
// which the evaluator gives as an f64, is compared as the f32 the front end
// stores for f32 logits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/vn_test.h"
#include "tensor/tensor.h"

namespace {

using bytes = std::vector<unsigned char>;

// A case: the line for the script, and the evaluator's answers in the
// order the script gives its values.
struct part {
  // Printed when a comparison fails. One answer line can cover several parts, so the label tells
  // which result differs.
  std::string what;
  // Raw storage; the test derives the element count as the size divided by the element size, so an
  // empty vector counts as no elements.
  bytes got;
  // Selects the element size and the layout place() reads. place() knows four-byte f32 and
  // two-byte values, so an f64 result has to be narrowed before it becomes a part.
  int64_t dtype;
};

struct oracle_case {
  // Operation name, sizes and then operand values, separated by spaces. It must hold no newline,
  // because answers are matched to cases line by line.
  std::string line;
  std::vector<part> parts;
};

// Hexadecimal notation carries all the bits of a double, so the script starts from exactly the
// evaluator's operands. The longest finite value, such as -0x1.fffffffffffffp+1023, takes 24
// characters and fits the buffer.
std::string hex(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%a", v);
  return b;
}

// Random values of a dtype (exactly representable), and their text.
struct operand {
  bytes data;
  std::string text;
};

// The value is stored first and then read back for the text, so the script sees what rounding to
// the dtype left: a drawn 0.1 goes out as 0.0999755859375 for f16. With n of 0 both members stay
// empty.
operand random_operand(std::mt19937& rng, int64_t n, int64_t dtype, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  operand o;
  o.data.resize(n * vn_tensor_dtype_size(dtype));
  for (int64_t i = 0; i < n; i++) {
    vn_tensor_store_f64(o.data.data(), i, dtype, u(rng));
    o.text += " " + hex(vn_tensor_load_f64(o.data.data(), i, dtype));
  }
  return o;
}

// Both ends are included. The number and order of draws decide the later cases too, since one
// generator serves the whole run.
int64_t pick(std::mt19937& rng, int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
int64_t any_dtype(std::mt19937& rng) { return pick(rng, 1, 4); }
// Leaves out f64 (code 4), whose last place is too fine for this comparison and which place()
// cannot read.
int64_t narrow_dtype(std::mt19937& rng) { return pick(rng, 1, 3); }

// out_count is separate from d.count because the two can differ: the cross-entropy loss has rows *
// cols inputs but one output. The 0xCC fill makes an element that was not written stand out; as
// f32 it reads -107374176.
bytes eval(const vn_tensor_op& d, const void* in0, const void* in1, const void* in2, int64_t out_count) {
  bytes out(out_count * vn_tensor_dtype_size(d.out_dtype), 0xCC);
  EXPECT_EQ(vn_tensor_eval(out.data(), in0, in1, in2, &d), 0) << "op " << d.op;
  return out;
}

// The space comes before each number, as in random_operand's text, so the pieces of a line can be
// joined without separators.
std::string shape_text(const std::vector<int64_t>& s) {
  std::string t;
  for (int64_t e : s) t += " " + std::to_string(e);
  return t;
}

oracle_case matmul_case(std::mt19937& rng) {
  const int64_t m = pick(rng, 1, 24), n = pick(rng, 1, 40), k = pick(rng, 1, 70), bias = pick(rng, 0, 1);
  vn_tensor_op d{};
  d.op = bias ? VN_OP_LINEAR : VN_OP_MATMUL;
  d.out_dtype = narrow_dtype(rng);
  d.in0_dtype = any_dtype(rng);
  d.in1_dtype = any_dtype(rng);
  d.in2_dtype = bias ? any_dtype(rng) : 0;
  // Counts output elements; the k terms summed for each of them are given by inner.
  d.count = m * n;
  d.rows = m;
  d.cols = n;
  d.inner = k;
  d.batch = d.shared_rhs = 1;
  const operand a = random_operand(rng, m * k, d.in0_dtype, -2, 2), b = random_operand(rng, k * n, d.in1_dtype, -2, 2);
  // Drawn even without a bias, as f64 because in2_dtype is then 0. The pointer still goes to eval,
  // but the text is left out of the line, where the script would otherwise find n unexpected
  // values.
  const operand c = random_operand(rng, n, bias ? d.in2_dtype : 4, -2, 2);
  return {"matmul " + std::to_string(m) + " " + std::to_string(n) + " " + std::to_string(k) + " " +
              std::to_string(bias) + a.text + b.text + (bias ? c.text : ""),
          {{"matmul", eval(d, a.data.data(), b.data.data(), c.data.data(), m * n), d.out_dtype}}};
}

// Strides in elements, built from the last axis backwards: {2, 3, 4} gives {12, 4, 1}.
std::vector<int64_t> row_major(const std::vector<int64_t>& s) {
  std::vector<int64_t> st(s.size());
  int64_t p = 1;
  for (size_t i = s.size(); i-- > 0;) st[i] = p, p *= s[i];
  return st;
}

// The product starts at 1, so an empty shape counts as one element.
int64_t count_of(const std::vector<int64_t>& s) {
  int64_t n = 1;
  for (int64_t e : s) n *= e;
  return n;
}

oracle_case broadcast_case(std::mt19937& rng) {
  const int64_t ndim = pick(rng, 1, 4);
  std::vector<int64_t> sa(ndim), sb(ndim), so(ndim);
  for (int64_t i = 0; i < ndim; i++) {
    so[i] = pick(rng, 1, 9);
    // One time in three the operand's extent becomes 1, independently for the two operands, so
    // either, both or neither may be stretched along an axis.
    sa[i] = pick(rng, 0, 2) == 0 ? 1 : so[i];
    sb[i] = pick(rng, 0, 2) == 0 ? 1 : so[i];
    // Without this, an axis drawn as 7 with both operands at 1 would have an output of 7 where
    // numpy gives 1.
    if (sa[i] == 1 && sb[i] == 1) so[i] = 1;  // as numpy broadcasts
  }
  const auto ra = row_major(sa), rb = row_major(sb);
  vn_tensor_op d{};
  d.op = VN_OP_BROADCAST;
  // The same code goes into the line, so the script has to number the operations alike.
  d.sub_op = pick(rng, 2, 5);
  d.out_dtype = narrow_dtype(rng);
  d.in0_dtype = any_dtype(rng);
  d.in1_dtype = any_dtype(rng);
  d.count = count_of(so);
  d.param_a.i = ndim;
  d.param_b.i = count_of(sa);
  d.param_c = count_of(sb);
  // Extent, then the step in each operand. A step of 0 rereads the single element: for sa {3, 1}
  // and so {3, 4} the steps of a are {1, 0}, so output (i, j) reads a[i]. The steps come from the
  // operands' own shapes, not from the output's.
  for (int64_t i = 0; i < ndim; i++) d.axes[i] = {so[i], sa[i] == 1 ? 0 : ra[i], sb[i] == 1 ? 0 : rb[i]};
  // Divisors away from zero: a quotient by a tiny value has no last place to compare.
  const operand a = random_operand(rng, d.param_b.i, d.in0_dtype, -3, 3);
  const operand b = random_operand(rng, d.param_c, d.in1_dtype, 0.5, 3);
  return {"broadcast " + std::to_string(d.sub_op) + " " + std::to_string(ndim) + shape_text(sa) + shape_text(sb) +
              a.text + b.text,
          {{"broadcast", eval(d, a.data.data(), b.data.data(), nullptr, d.count), d.out_dtype}}};
}

oracle_case reduce_case(std::mt19937& rng) {
  const int64_t ndim = pick(rng, 1, 4);
  std::vector<int64_t> si(ndim), so(ndim);
  for (int64_t i = 0; i < ndim; i++) {
    si[i] = pick(rng, 1, 9);
    // About half the axes are reduced. The extent stays as 1 rather than being dropped, which
    // keeps input and output axes aligned.
    so[i] = pick(rng, 0, 1) ? 1 : si[i];
  }
  const auto ri = row_major(si), ro = row_major(so);
  vn_tensor_op d{};
  d.op = VN_OP_BROADCAST_REDUCE;
  d.out_dtype = narrow_dtype(rng);
  d.in0_dtype = any_dtype(rng);
  d.count = count_of(so);
  d.param_a.i = ndim;
  d.param_b.i = count_of(si);
  d.param_c = d.count;
  // Extent, input step, output step. An output step of 0 adds a whole axis into one element: si
  // {2, 3} with so {2, 1} gives {2, 3, 1} and {3, 1, 0}, so inputs 0 to 2 land in output 0 and
  // inputs 3 to 5 in output 1.
  for (int64_t i = 0; i < ndim; i++) d.axes[i] = {si[i], ri[i], so[i] == 1 && si[i] > 1 ? 0 : ro[i]};
  // Positive terms: a sum that cancels has no last place to compare.
  const operand x = random_operand(rng, d.param_b.i, d.in0_dtype, 0.25, 4);
  std::vector<int64_t> kept(ndim);
  // A 1 marks an axis to sum over. Axes that were 1 long from the start are marked too, which is
  // harmless because a sum of one term is that term.
  for (int64_t i = 0; i < ndim; i++) kept[i] = so[i] == 1 ? 1 : 0;
  return {"reduce " + std::to_string(ndim) + shape_text(si) + shape_text(kept) + x.text,
          {{"reduce", eval(d, x.data.data(), nullptr, nullptr, d.count), d.out_dtype}}};
}

oracle_case xent_case(std::mt19937& rng) {
  const int64_t rows = pick(rng, 1, 6), cols = pick(rng, 1, 40);
  vn_tensor_op d{};
  d.in0_dtype = any_dtype(rng);
  d.in1_dtype = any_dtype(rng);
  d.count = rows * cols;
  d.cols = cols;
  const operand x = random_operand(rng, d.count, d.in0_dtype, -6, 6);
  // Targets are positive but their rows are not scaled to sum to 1, so evaluator and script must
  // agree on unnormalised targets as well.
  const operand y = random_operand(rng, d.count, d.in1_dtype, 0.1, 2);
  d.op = VN_OP_XENT;
  d.out_dtype = VN_F64;
  // A single f64, evaluated while d still describes the loss; the same descriptor is then changed
  // for the gradient.
  const bytes loss64 = eval(d, x.data.data(), y.data.data(), nullptr, 1);
  bytes loss(4);
  // Rounded once to f32, the form in which place() can compare it.
  vn_tensor_store_f64(loss.data(), 0, VN_F32, vn_tensor_load_f64(loss64.data(), 0, VN_F64));
  d.op = VN_OP_XENT_GRAD;
  d.out_dtype = narrow_dtype(rng);
  return {"xent " + std::to_string(rows) + " " + std::to_string(cols) + x.text + y.text,
          {{"xent loss", loss, VN_F32},
           {"xent gradient", eval(d, x.data.data(), y.data.data(), nullptr, d.count), d.out_dtype}}};
}

oracle_case softmax_case(std::mt19937& rng) {
  const int64_t rows = pick(rng, 1, 6), cols = pick(rng, 1, 50);
  vn_tensor_op d{};
  d.op = VN_OP_SOFTMAX;
  // Input and output share one dtype here, unlike the matrix product, where each operand draws its
  // own.
  d.out_dtype = d.in0_dtype = narrow_dtype(rng);
  d.count = rows * cols;
  d.cols = cols;
  const operand x = random_operand(rng, d.count, d.in0_dtype, -8, 8);
  return {"softmax " + std::to_string(rows) + " " + std::to_string(cols) + x.text,
          {{"softmax", eval(d, x.data.data(), nullptr, nullptr, d.count), d.out_dtype}}};
}

// ---- Front ends: normalisation, rotary, rsqrt, CSR product, select ----------------

vn_tensor* tensor_of(const operand& o, int64_t dtype, const std::vector<int64_t>& shape) {
  return vn_dyn_tensor_create(dtype, static_cast<int64_t>(shape.size()), shape.data(), o.data.data());
}

// The dense bytes of a result (null: no bytes, which fails the comparison).
bytes bytes_of(vn_tensor* t) {
  EXPECT_NE(t, nullptr);
  // The test then finds no elements and does not advance, so later parts of the case meet the
  // wrong values and one null can show up as several failures.
  if (!t) return {};
  bytes b(static_cast<size_t>(t->count * vn_tensor_dtype_size(t->dtype)));
  vn_dyn_gather_host(b.data(), t);
  // Takes ownership, which lets the cases pass a front end's result straight in.
  vn_dyn_tensor_free(t);
  return b;
}

oracle_case norm_case(std::mt19937& rng) {
  // With centred set and one column, the value minus its mean is 0, and epsilon alone keeps the
  // division defined.
  const int64_t centred = pick(rng, 0, 1), rows = pick(rng, 1, 5), cols = pick(rng, 1, 40);
  const double epsilons[] = {1e-5, 1e-3, 0.25};
  const double eps = epsilons[pick(rng, 0, 2)];
  const int64_t out = narrow_dtype(rng), xd = any_dtype(rng), wd = any_dtype(rng), bd = any_dtype(rng),
                dyd = any_dtype(rng);
  const operand x = random_operand(rng, rows * cols, xd, -3, 3), w = random_operand(rng, cols, wd, -2, 2),
                b = random_operand(rng, cols, bd, -1, 1), dy = random_operand(rng, rows * cols, dyd, -2, 2);
  vn_tensor* tx = tensor_of(x, xd, {rows, cols});
  vn_tensor* tw = tensor_of(w, wd, {cols});
  vn_tensor* tb = tensor_of(b, bd, {cols});
  vn_tensor* tdy = tensor_of(dy, dyd, {rows, cols});
  // The line carries b in both modes, and the bias gradient is checked in both, so the script's
  // answer has four parts whatever centred is. The braces evaluate the four calls from left to
  // right.
  oracle_case c{
      "norm " + std::to_string(centred) + " " + std::to_string(rows) + " " + std::to_string(cols) + " " + hex(eps) +
          x.text + w.text + b.text + dy.text,
      {{"norm", bytes_of(vn_dyn_tensor_norm(centred ? 28 : 27, out, tx, tw, centred ? tb : nullptr, &eps)), out},
       {"norm x gradient", bytes_of(vn_dyn_tensor_norm(centred ? 30 : 29, out, tx, tw, tdy, &eps)), out},
       {"norm weight gradient", bytes_of(vn_dyn_tensor_norm(centred ? 32 : 31, out, tx, tdy, nullptr, &eps)), out},
       {"norm bias gradient", bytes_of(vn_dyn_tensor_norm(33, out, tdy, nullptr, nullptr, nullptr)), out}}};
  // The inputs are freed after c is built, since the calls inside the braces still use them; the
  // results were already freed by bytes_of.
  for (vn_tensor* tt : {tx, tw, tb, tdy}) vn_dyn_tensor_free(tt);
  return c;
}

oracle_case rope_case(std::mt19937& rng) {
  // The last extent is even because a rotary embedding turns values in pairs. Offsets may be
  // negative.
  const int64_t outer = pick(rng, 1, 3), s = pick(rng, 1, 6), d = 2 * pick(rng, 1, 8), offset = pick(rng, -50, 50);
  const double bases[] = {10000, 500, 1.5, 0.5};
  const double base = bases[pick(rng, 0, 3)];
  const int64_t dtype = narrow_dtype(rng);
  const operand x = random_operand(rng, outer * s * d, dtype, -2, 2);
  vn_tensor* tx = tensor_of(x, dtype, {outer, s, d});
  // The inverse is applied to x itself, not to the forward result, so errors in the two directions
  // cannot cancel.
  oracle_case c{"rope " + std::to_string(outer) + " " + std::to_string(s) + " " + std::to_string(d) + " " +
                    std::to_string(offset) + " " + hex(base) + x.text,
                {{"rope", bytes_of(vn_dyn_tensor_rope(34, tx, offset, &base)), dtype},
                 {"rope inverse", bytes_of(vn_dyn_tensor_rope(35, tx, offset, &base)), dtype}}};
  vn_dyn_tensor_free(tx);
  return c;
}

oracle_case rsqrt_case(std::mt19937& rng) {
  const int64_t n = pick(rng, 1, 50);
  const double eps = pick(rng, 0, 1) ? 1e-5 : 0.5;
  // The range starts at 0, where a positive eps is what keeps the reciprocal root finite.
  const operand x = random_operand(rng, n, VN_F32, 0, 10);
  vn_tensor* tx = tensor_of(x, VN_F32, {n});
  oracle_case c{"rsqrt " + std::to_string(n) + " " + hex(eps) + x.text,
                {{"rsqrt", bytes_of(vn_dyn_tensor_rsqrt(tx, eps)), VN_F32}}};
  vn_dyn_tensor_free(tx);
  return c;
}

oracle_case csr_case(std::mt19937& rng) {
  const int64_t rows = pick(rng, 1, 6), k = pick(rng, 1, 8), n = pick(rng, 1, 10), dtype = narrow_dtype(rng);
  // Holds rows + 1 offsets, with row r at row_ptr[r] up to row_ptr[r + 1]. Rows of 2, 0 and 1
  // entries give {0, 2, 2, 3}.
  std::vector<int32_t> row_ptr{0}, col_idx;
  for (int64_t r = 0; r < rows; r++) {
    // The entry count is drawn once per row and may be 0. Columns come unsorted and may repeat
    // within a row, in which case both entries contribute to the product.
    for (int64_t e = pick(rng, 0, 4); e > 0; e--) col_idx.push_back(static_cast<int32_t>(pick(rng, 0, k - 1)));
    row_ptr.push_back(static_cast<int32_t>(col_idx.size()));
  }
  // Can be 0 when no row has entries. The count goes into the line so that the script can tell
  // where the column indices end.
  const int64_t nnz = static_cast<int64_t>(col_idx.size());
  const operand values = random_operand(rng, nnz, dtype, -2, 2), dense = random_operand(rng, k * n, dtype, -2, 2);
  vn_tensor* tv = tensor_of(values, dtype, {nnz});
  vn_tensor* td = tensor_of(dense, dtype, {k, n});
  std::string line =
      "csr " + std::to_string(rows) + " " + std::to_string(k) + " " + std::to_string(n) + " " + std::to_string(nnz);
  for (int32_t v : row_ptr) line += " " + std::to_string(v);
  for (int32_t v : col_idx) line += " " + std::to_string(v);
  // The result is compared as f32 whatever dtype the operands have.
  oracle_case c{
      line + values.text + dense.text,
      {{"csr", bytes_of(vn_dyn_tensor_csr_matmul(tv, td, row_ptr.data(), col_idx.data(), rows, nnz)), VN_F32}}};
  for (vn_tensor* tt : {tv, td}) vn_dyn_tensor_free(tt);
  return c;
}

oracle_case select_case(std::mt19937& rng) {
  const int64_t ndim = pick(rng, 1, 3), dtype = narrow_dtype(rng);
  std::vector<int64_t> shape(ndim);
  for (int64_t& e : shape) e = pick(rng, 1, 5);
  const int64_t axis = pick(rng, 0, ndim - 1), length = pick(rng, 1, 6);
  std::vector<int64_t> index(length);
  // Indices may repeat and come in any order, and there may be more of them than the axis is long.
  for (int64_t& e : index) e = pick(rng, 0, shape[axis] - 1);
  const operand src = random_operand(rng, count_of(shape), dtype, -4, 4);
  vn_tensor* ts = tensor_of(src, dtype, shape);
  vn_tensor* ti = vn_dyn_tensor_create(6, 1, &length, index.data());
  oracle_case c{"select " + std::to_string(axis) + " " + std::to_string(ndim) + shape_text(shape) + " " +
                    std::to_string(length) + shape_text(index) + src.text,
                {{"select", bytes_of(vn_dyn_tensor_select(163, ts, axis, ti, nullptr)), dtype}}};
  for (vn_tensor* tt : {ts, ti}) vn_dyn_tensor_free(tt);
  return c;
}

// The stored value's place among its dtype's values, in order.
int64_t place(const bytes& b, int64_t i, int64_t dtype) {
  if (dtype == VN_F32) {
    int32_t v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    // Sign and magnitude become one ordered integer, so neighbouring floats differ by 1: 1.0f
    // gives 1065353216 and the next float up 1065353217. Both zeros give 0, and the smallest
    // values on either side of it give 1 and -1.
    return v < 0 ? -static_cast<int64_t>(v & 0x7FFFFFFF) : v;
  }
  uint16_t h;
  std::memcpy(&h, b.data() + 2 * i, 2);
  // Serves f16 and bf16 alike, since both keep the sign in the top bit and the exponent above the
  // fraction; 1.0 is 15360 in f16 and 16256 in bf16.
  return h & 0x8000 ? -static_cast<int64_t>(h & 0x7FFF) : h;
}

// Words go through strtod because it accepts hexadecimal floats, infinities and NaNs, which stream
// extraction into a double does not reliably do.
std::vector<double> parse(const std::string& line) {
  std::vector<double> v;
  std::istringstream in(line);
  std::string t;
  while (in >> t) v.push_back(std::strtod(t.c_str(), nullptr));
  return v;
}

}  // namespace

TEST(NumpyOracle, EveryResultIsWithinOneUlpOfNumpy) {
  // A fixed seed makes the run repeatable. Adding a draw to one maker changes the cases that
  // follow it.
  std::mt19937 rng(2024);
  std::vector<oracle_case> cases;
  for (int i = 0; i < 30; i++)
    for (auto make : {matmul_case, broadcast_case, reduce_case, xent_case, softmax_case, norm_case, rope_case,
                      rsqrt_case, csr_case, select_case})
      cases.push_back(make(rng));
  std::string input;
  // All 300 cases go to one child process, which spares starting Python and numpy for each.
  for (const auto& c : cases) input += c.line + "\n";
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r =
      vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/tensor/numpy_oracle.py"}, opts);
  ASSERT_EQ(r.exit_code, 0) << "the oracle needs Debian's python3-numpy: " << r.err;
  std::istringstream answers(r.out);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << "no answer for " << c.parts[0].what;
    const std::vector<double> values = parse(line);
    size_t at = 0;
    for (const part& p : c.parts) {
      const int64_t n = static_cast<int64_t>(p.got.size()) / vn_tensor_dtype_size(p.dtype);
      // Checked before the loops below index values, so a short answer ends the test instead of
      // reading past the end.
      ASSERT_LE(at + n, values.size()) << p.what;
      bytes want(p.got.size());
      // numpy's f64 is rounded by the same store function that made the operands, and the
      // comparison is made between stored forms.
      for (int64_t i = 0; i < n; i++) vn_tensor_store_f64(want.data(), i, p.dtype, values[at + i]);
      for (int64_t i = 0; i < n; i++)
        EXPECT_LE(std::llabs(place(p.got, i, p.dtype) - place(want, i, p.dtype)), 1)
            << p.what << " dtype " << p.dtype << " element " << i << ": "
            << vn_tensor_load_f64(p.got.data(), i, p.dtype) << " against numpy's " << values[at + i];
      at += n;
    }
    // Leftover values mean that the script and the evaluator disagree about the size of a result.
    EXPECT_EQ(at, values.size()) << c.parts[0].what;
  }
}
