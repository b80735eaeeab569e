// Given to the compiler alone, once per BY_NAME_CASE, by the tests
// Rows.BuiltOnlyByName (tests/main/extra.cmake): the inputs of the rows, the
// row a call of process_row computes and the rows a run of the row driver
// takes are built only by naming their members in order. Case 0 must
// compile; every other case must not.
#include "main/row_driver.h"
#include "main/rows.h"

namespace {

const nephrun::real *p, *gcover, *tf, *shum;

#if BY_NAME_CASE == 0
// Members named in their order; the extremes of a row may be left out.
const nephrun::RowInputs in{.p = p, .gcover = gcover, .tf = tf, .shum = shum};
const nephrun::RowTask task{.msg = 0, .row = 1};
const nephrun::StepRows rows{.msg = 0, .nrows = 4, .step = 1};
[[maybe_unused]] void call(const nephrun::RunSettings& s, nephrun::FieldArrays& f, nephrun::RowStorage& w,
                           nephrun::RowDriver& driver) {
  nephrun::process_row(s, in, f, w, task);
  nephrun::process_row(s, f, w, {.msg = 2, .row = 3, .extremes = nullptr, .stride = 0});
  driver.run(s, in, f, rows);
}
#elif BY_NAME_CASE == 1
// The four inputs as a bare list.
const nephrun::RowInputs in{p, gcover, tf, shum};
#elif BY_NAME_CASE == 2
// The temperature named before the ground cover.
const nephrun::RowInputs in{.p = p, .tf = tf, .gcover = gcover, .shum = shum};
#elif BY_NAME_CASE == 3
// The missing levels and the row as a bare list.
const nephrun::RowTask task{0, 1};
#elif BY_NAME_CASE == 4
// The row named before the missing levels.
const nephrun::RowTask task{.row = 1, .msg = 0};
#elif BY_NAME_CASE == 5
// The task as a bare list where process_row takes it.
[[maybe_unused]] void call(const nephrun::RunSettings& s, nephrun::FieldArrays& f, nephrun::RowStorage& w) {
  nephrun::process_row(s, f, w, {0, 1});
}
#elif BY_NAME_CASE == 6
const nephrun::StepRows rows{0, 4, 1};
#elif BY_NAME_CASE == 7
// The row count named before the missing levels.
const nephrun::StepRows rows{.nrows = 4, .msg = 0, .step = 1};
#endif

}  // namespace
