#include "check.hpp"
#include "quorix/core/retract_plan.hpp"

using quorix::core::progress_dots;
using quorix::core::tenths;

CHECK_CASE(times_print_with_one_rounded_decimal) {
  check::equal(tenths(0.43), "0.4", "0.43");
  check::equal(tenths(0.46), "0.5", "0.46");
  check::equal(tenths(12), "12.0", "12");
}

CHECK_CASE(dots_count_the_name_and_the_last_word_in_code_points) {
  check::equal(progress_dots("orders", "TABLE orders"), std::string(38, '.'), "warehouse");
  check::equal(progress_dots("orders", "s3://lake/orders.parquet"), std::string(20, '.'), "bucket");
  check::equal(progress_dots("a_name_of_twenty_five_chr", "TABLE a_name_of_twenty_five_chr"), ".",
               "long name");
  check::equal(progress_dots("ümlaut", "VIEW ümlaut"), std::string(38, '.'), "non-ASCII");
}
