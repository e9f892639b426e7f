#include "check.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/text.hpp"

using quorix::core::form_encode;
using quorix::core::redact_secrets;
using quorix::core::userinfo_encode;

CHECK_CASE(encodings_differ_only_in_the_space) {
  check::equal(form_encode("a b/c@d+é~"), "a+b%2Fc%40d%2B%C3%A9~", "form");
  check::equal(userinfo_encode("a b/c@d+é~"), "a%20b%2Fc%40d%2B%C3%A9~", "userinfo");
}

CHECK_CASE(redaction_masks_secrets_and_keeps_the_rest) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"postgres://ann:s3cr%40t@db:5432/x?sslmode=disable",
       "postgres://ann:***@db:5432/x?sslmode=disable"},
      {"failed: mysql://u:p@h:3306/d and s3://bucket/key",
       "failed: mysql://u:***@h:3306/d and s3://bucket/key"},
      {"databricks://token:dapi123@host:443/path", "databricks://token:***@host:443/path"},
      {"trino://user@host:8080/cat", "trino://***@host:8080/cat"},
      {"https://TOKEN@host/x", "https://***@host/x"},
      {"postgres://u:pa ss@h/db", "postgres://u:***@h/db"},
      {"file:///srv/data/x.parquet", "file:///srv/data/x.parquet"},
      {"s3://b?region=eu&access_key_id=AK&secret_access_key=SK&endpoint=x",
       "s3://b?region=eu&access_key_id=AK&secret_access_key=***&endpoint=x"},
      {"DefaultEndpointsProtocol=https;AccountName=a;AccountKey=k/+==;BlobEndpoint=e;",
       "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=***;BlobEndpoint=e;"},
      {"password=hunter2 user=bob", "password=*** user=bob"},
      {"PASSWORD=x, token=abc", "PASSWORD=***, token=***"},
      {"mypassword=x", "mypassword=***"},
      {"password='s3cr3t' and password=\"s3cr3t\"", "password='***' and password=\"***\""},
      {"{'password': 's3cr3t', 'user': 'bob'}", "{'password': '***', 'user': 'bob'}"},
      {"{\"password\": \"s3cr3t\"}", "{\"password\": \"***\"}"},
      {"password = s3cr3t", "password = ***"},
      {"SharedAccessSignature=sv=2020&sig=ABCDEF", "SharedAccessSignature=***&sig=***"},
      {"md:prod?motherduck_token=eyJSECRET", "md:prod?motherduck_token=***"},
      {"access_key_id=AKIA secret_access_key=SK", "access_key_id=AKIA secret_access_key=***"},
      {"QUORIX101: Connection 'x' not found", "QUORIX101: Connection 'x' not found"},
      {"no secrets here: a=b", "no secrets here: a=b"},
      {"", ""},
      {"password=ab cd", "password=***"},
      {"password=ab cd user=bob", "password=*** user=bob"},
      {"password=ab cd, next", "password=***, next"},
      {"postgres://u:p@ss@h:5432/db", "postgres://u:***@h:5432/db"},
      {"postgres://u:pa/ss@h:5432/db x", "postgres://u:***@h:5432/db x"},
      {"postgres://u:p@s/s@h/db and a@b", "postgres://u:***@h/db and a@b"},
      {"https://host/path@v2", "https://host/path@v2"},
      {"{\"password\": \"ab\\\"cd\", \"user\": \"bob\"}",
       "{\"password\": \"***\", \"user\": \"bob\"}"},
      {"Authorization: Bearer eyJ.abc-def", "Authorization: Bearer ***"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=Basic ***"},
      {"header Bearer eyJ.abc sent", "header Bearer *** sent"},
  };
  for (const auto& row : rows) check::equal(redact_secrets(row.in), row.out, row.in);
}
