#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "quorix/core/cache_sql.hpp"

using quorix::core::extract_file_name;
using quorix::core::result_file_name;
using quorix::core::scratch_file_id;
using quorix::core::scratch_file_owner;

namespace {

std::string owner_text(std::string_view id) {
  auto pid = scratch_file_owner(id);
  return pid ? std::to_string(*pid) : "none";
}

}  // namespace

CHECK_CASE(scratch_file_ids_name_their_writer_on_this_host_alone) {
  std::string id = scratch_file_id(4242);
  check::equal(std::to_string(id.size()), "32", "digits");
  check::equal(owner_text(id), "4242", "own id");
  check::equal(id == scratch_file_id(4242) ? "same" : "new", "new", "a new id each time");
  std::string other_host = id;
  other_host[9] = other_host[9] == '0' ? '1' : '0';
  std::string no_mark = id;
  no_mark[18] = no_mark[18] == '0' ? '1' : '0';
  std::string version_4 = id;
  version_4[12] = '4';
  std::string upper = id;
  upper[20] = 'A';
  struct Row {
    const char* what;
    std::string id;
  };
  for (const Row& row :
       {Row{"another host's", other_host}, Row{"unmarked", no_mark}, Row{"random UUID", version_4},
        Row{"upper case", upper}, Row{"short", id.substr(1)},
        Row{"uuid4", "0000109a6ce94b1f9a1c3d2e4f5a6b7c"}}) {
    check::equal(owner_text(row.id), "none", row.what);
  }
}

CHECK_CASE(scratch_file_names) {
  std::string result = result_file_name(7);
  check::equal(result.substr(0, 15) + "|" + result.substr(39), "result_00000007|.parquet",
               "result name");
  std::string extract = extract_file_name("src.orders \xc3\xa9-x", 7);
  check::equal(extract.substr(0, 29), "extract_src_orders_x_00000007", "extract name");
  check::equal(extract.substr(extract.size() - 8), ".parquet", "extract suffix");
  std::string long_table(100, 'a');
  check::equal(std::to_string(extract_file_name(long_table, 7).size()),
               std::to_string(8 + 60 + 1 + 32 + 8), "stem limit");
}
