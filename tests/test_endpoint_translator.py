"""Tests for quorix.extraction.endpoint_translator.

Covers the Sling connection URLs built from a profile output, the value
routines they rest on, and the bucket helpers (object path and credential
environment).
"""

import copy
import datetime as dt
import re
from decimal import Decimal

import pytest

from quorix.extraction import endpoint_translator as et
from quorix.extraction.endpoint_translator import (
    BUCKET_TYPES,
    DEFAULT_FORMAT,
    SUPPORTED_FORMATS,
    _MAPPERS,
    _quote,
    _safe,
    build_bucket_object_path,
    get_bucket_env_vars,
    is_bucket_type,
    map_to_sling_url,
    supported_types,
)

ALL_TYPES_IN_TABLE_ORDER = [
    "postgres", "redshift", "mysql", "mariadb", "mysql5", "sqlserver",
    "snowflake", "bigquery", "databricks", "oracle", "clickhouse", "trino",
    "singlestore", "athena", "vertica", "duckdb", "sqlite", "s3", "gcs",
    "azure", "filesystem",
]

ALL_TYPES_SORTED = [
    "athena", "azure", "bigquery", "clickhouse", "databricks", "duckdb",
    "filesystem", "gcs", "mariadb", "mysql", "mysql5", "oracle", "postgres",
    "redshift", "s3", "singlestore", "snowflake", "sqlite", "sqlserver",
    "trino", "vertica",
]

FORM_OF_TYPE = {
    "postgres": "_map_postgres",
    "redshift": "_map_redshift",
    "mysql": "_map_mysql",
    "mariadb": "_map_mysql",
    "mysql5": "_map_mysql",
    "sqlserver": "_map_sqlserver",
    "snowflake": "_map_snowflake",
    "bigquery": "_map_bigquery",
    "databricks": "_map_databricks",
    "oracle": "_map_oracle",
    "clickhouse": "_map_clickhouse",
    "trino": "_map_trino",
    "singlestore": "_map_singlestore",
    "athena": "_map_athena",
    "vertica": "_map_vertica",
    "duckdb": "_map_duckdb",
    "sqlite": "_map_sqlite",
    "s3": "_map_s3",
    "gcs": "_map_gcs",
    "azure": "_map_azure",
    "filesystem": "_map_filesystem",
}

UNSUPPORTED_SUFFIX = "'. Supported: " + ", ".join(ALL_TYPES_SORTED)
FORMATS_SUFFIX = "'. Supported: csv, delta, json, jsonlines, parquet"

# Marks "argument not passed" in tables where None is a meaningful value.
OMIT = object()


# ---------------------------------------------------------------------------
# Value routines
# ---------------------------------------------------------------------------

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))


@pytest.mark.parametrize(
    "val, default, expected",
    [
        pytest.param(None, OMIT, "", id="none-no-default"),
        pytest.param(None, "dflt", "dflt", id="none-with-default"),
        pytest.param("", "dflt", "", id="empty-text-is-not-null"),
        pytest.param(0, "dflt", "0", id="zero-is-not-null"),
        pytest.param(False, "dflt", "False", id="false-is-not-null"),
        pytest.param("a/b:c@d?e f", OMIT, "a/b:c@d?e f", id="text-not-escaped"),
        pytest.param("jörg", OMIT, "jörg", id="non-ascii-unchanged"),
        pytest.param(5432, OMIT, "5432", id="int"),
        pytest.param(-7, OMIT, "-7", id="negative-int"),
        pytest.param(True, OMIT, "True", id="bool-true"),
        pytest.param(1.5, OMIT, "1.5", id="float"),
        pytest.param(2.0, OMIT, "2.0", id="float-integral"),
        pytest.param(0.1, OMIT, "0.1", id="float-shortest"),
        pytest.param(1e16, OMIT, "1e+16", id="float-exponent"),
        pytest.param(Decimal("1.50"), OMIT, "1.50", id="decimal-keeps-digits"),
        pytest.param(dt.date(2024, 3, 9), OMIT, "2024-03-09", id="date"),
        pytest.param(dt.datetime(2024, 3, 9, 8, 5, 7), OMIT,
                     "2024-03-09 08:05:07", id="datetime"),
        pytest.param(dt.datetime(2024, 3, 9, 8, 5, 7, 120), OMIT,
                     "2024-03-09 08:05:07.000120", id="datetime-micro"),
        pytest.param(dt.datetime(2024, 3, 9, 8, 5, 7, tzinfo=UTC), OMIT,
                     "2024-03-09 08:05:07+00:00", id="datetime-utc"),
        pytest.param(dt.datetime(2024, 3, 9, 8, 5, 7, 5, tzinfo=PLUS2), OMIT,
                     "2024-03-09 08:05:07.000005+02:00", id="datetime-micro-tz"),
    ],
)
def test_safe_text_form(val, default, expected):
    result = _safe(val) if default is OMIT else _safe(val, default)
    assert result == expected
    assert type(result) is str


@pytest.mark.parametrize(
    "val, expected",
    [
        pytest.param(None, "", id="none"),
        pytest.param("", "", id="empty"),
        pytest.param(7, "7", id="int"),
        pytest.param(-7, "-7", id="negative-int"),
        pytest.param(True, "True", id="bool"),
        pytest.param(1.5, "1.5", id="float"),
        pytest.param(Decimal("2.50"), "2.50", id="decimal"),
        pytest.param(dt.date(2024, 3, 9), "2024-03-09", id="date"),
        pytest.param(dt.datetime(2024, 3, 9, 8, 5, 7), "2024-03-09+08%3A05%3A07",
                     id="datetime"),
        pytest.param("a b/c@d", "a+b%2Fc%40d", id="space-slash-at"),
        pytest.param("AZaz09-._~", "AZaz09-._~", id="unreserved-kept"),
        pytest.param("+&=%:?#*!", "%2B%26%3D%25%3A%3F%23%2A%21", id="reserved-encoded"),
        pytest.param("ö", "%C3%B6", id="utf8-upper-hex"),
        pytest.param("€", "%E2%82%AC", id="utf8-three-bytes"),
        pytest.param("a\nb", "a%0Ab", id="control-char"),
        pytest.param("my schema/x", "my+schema%2Fx", id="schema-example"),
    ],
)
def test_quote_form_encoding(val, expected):
    result = _quote(val)
    assert result == expected
    assert type(result) is str


# ---------------------------------------------------------------------------
# Dispatch table and supported types
# ---------------------------------------------------------------------------

def test_mappers_table_keys_and_aliases():
    assert isinstance(_MAPPERS, dict)
    assert list(_MAPPERS) == ALL_TYPES_IN_TABLE_ORDER
    assert _MAPPERS["mariadb"] is _MAPPERS["mysql"]
    assert _MAPPERS["mysql5"] is _MAPPERS["mysql"]


# A config rich enough that a wrongly wired entry produces a different URL.
_RICH = {
    "user": "u", "password": "p", "host": "h", "port": 1, "database": "d",
    "dbname": "n", "schema": "s", "account": "a", "project": "pr",
    "dataset": "ds", "token": "t", "http_path": "hp", "catalog": "c",
    "service": "sv", "region_name": "r", "path": "/x.db", "bucket": "b",
    "container": "ct",
}


@pytest.mark.parametrize("adapter_type", ALL_TYPES_IN_TABLE_ORDER)
def test_mappers_entry_matches_named_form(adapter_type):
    form = getattr(et, FORM_OF_TYPE[adapter_type])
    cfg = dict(_RICH, type=adapter_type)
    assert _MAPPERS[adapter_type](cfg) == form(cfg)
    assert map_to_sling_url(cfg) == form(cfg)


def test_supported_types_is_fresh_sorted_list():
    first = supported_types()
    assert type(first) is list
    assert first == ALL_TYPES_SORTED
    assert first == sorted(_MAPPERS)

    first.clear()
    first.append("spark")
    second = supported_types()
    assert second is not first
    assert second == ALL_TYPES_SORTED
    assert list(_MAPPERS) == ALL_TYPES_IN_TABLE_ORDER
    assert "spark" not in _MAPPERS


# ---------------------------------------------------------------------------
# Connection URLs
# ---------------------------------------------------------------------------

def _c(adapter_type, **keys):
    return {"type": adapter_type, **keys}


URL_CASES = [
    # --- only `type` given: defaults and empty slots of every form ---
    ("only-postgres", _c("postgres"), "postgres://:@localhost:5432/?sslmode=disable"),
    ("only-redshift", _c("redshift"), "redshift://:@:5439/?sslmode=require"),
    ("only-mysql", _c("mysql"), "mysql://:@localhost:3306/"),
    ("only-mariadb", _c("mariadb"), "mysql://:@localhost:3306/"),
    ("only-mysql5", _c("mysql5"), "mysql://:@localhost:3306/"),
    ("only-sqlserver", _c("sqlserver"), "sqlserver://:@:1433"),
    ("only-snowflake", _c("snowflake"), "snowflake://:@/"),
    ("only-bigquery", _c("bigquery"), "bigquery://"),
    ("only-databricks", _c("databricks"), "databricks://token:@:443/"),
    ("only-oracle", _c("oracle"), "oracle://:@:1521?service_name="),
    ("only-clickhouse", _c("clickhouse"), "clickhouse://default:@localhost:9000/default"),
    ("only-trino", _c("trino"), "trino://@:8080/"),
    ("only-singlestore", _c("singlestore"), "mysql://:@localhost:3306/"),
    ("only-athena", _c("athena"), "athena://us-east-1/"),
    ("only-vertica", _c("vertica"), "vertica://:@localhost:5433/"),
    ("only-duckdb", _c("duckdb"), "duckdb://:memory:"),
    ("only-sqlite", _c("sqlite"), "sqlite://"),
    ("only-s3", _c("s3"), "s3://"),
    ("only-gcs", _c("gcs"), "gs://"),
    ("only-azure", _c("azure"), "azure:///"),
    ("only-filesystem", _c("filesystem"), "file://."),

    # --- postgres ---
    # In user-info a space is %20: URL parsers read "+" there as a plus sign
    # (the live login in test_real_stack shows it). Query values keep "+".
    ("postgres-full-encoded-credentials",
     _c("postgres", user="ann@corp", password="p:w/d+ x", host="db.example.com",
        port=5433, dbname="müller/db", sslmode="require", schema="my schema/x"),
     "postgres://ann%40corp:p%3Aw%2Fd%2B%20x@db.example.com:5433/müller/db"
     "?sslmode=require&search_path=my+schema%2Fx"),
    ("postgres-non-ascii-user",
     _c("postgres", user="jörg", password="ö"),
     "postgres://j%C3%B6rg:%C3%B6@localhost:5432/?sslmode=disable"),
    ("postgres-sslmode-prefer", _c("postgres", sslmode="prefer"),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-sslmode-allow", _c("postgres", sslmode="allow"),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-sslmode-case-kept", _c("postgres", sslmode="Prefer"),
     "postgres://:@localhost:5432/?sslmode=Prefer"),
    ("postgres-sslmode-null", _c("postgres", sslmode=None),
     "postgres://:@localhost:5432/?sslmode="),
    ("postgres-schema-empty", _c("postgres", schema=""),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-schema-null", _c("postgres", schema=None),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-schema-false", _c("postgres", schema=False),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-dbname-null-stops-lookup", _c("postgres", dbname=None, database="wh"),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-database-fallback", _c("postgres", database="wh"),
     "postgres://:@localhost:5432/wh?sslmode=disable"),
    ("postgres-password-null-stops-lookup", _c("postgres", password=None, **{"pass": "s"}),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-password-empty-stops-lookup", _c("postgres", password="", **{"pass": "s"}),
     "postgres://:@localhost:5432/?sslmode=disable"),
    ("postgres-pass-fallback-encoded", _c("postgres", **{"pass": "s@1"}),
     "postgres://:s%401@localhost:5432/?sslmode=disable"),
    ("postgres-port-null", _c("postgres", port=None),
     "postgres://:@localhost:/?sslmode=disable"),
    ("postgres-host-null", _c("postgres", host=None),
     "postgres://:@:5432/?sslmode=disable"),

    # --- redshift ---
    ("redshift-full-schema-ignored",
     _c("redshift", user="u", password="p w", host="c.redshift.amazonaws.com",
        dbname="dev", schema="public"),
     "redshift://u:p%20w@c.redshift.amazonaws.com:5439/dev?sslmode=require"),
    ("redshift-sslmode-prefer", _c("redshift", sslmode="prefer"),
     "redshift://:@:5439/?sslmode=disable"),

    # --- mysql family ---
    ("mysql-fallback-keys",
     _c("mysql", username="bob", server="db1", schema="sales"),
     "mysql://bob:@db1:3306/sales"),
    ("mysql-user-null-stops-lookup", _c("mysql", user=None, username="bob"),
     "mysql://:@localhost:3306/"),
    ("mariadb-full",
     _c("mariadb", user="a b", password="x/y", host="m.local", port=3307, database="app"),
     "mysql://a%20b:x%2Fy@m.local:3307/app"),

    # --- sqlserver: local / encrypt / trust matrix ---
    ("sqlserver-full",
     _c("sqlserver", user="sa", password="P@ss w0rd!", host="sql.corp", port=14330,
        database="Sales DB", encrypt=True, trust_cert=True),
     "sqlserver://sa:P%40ss%20w0rd%21@sql.corp:14330"
     "?database=Sales+DB&encrypt=true&TrustServerCertificate=true"),
    ("sqlserver-localhost", _c("sqlserver", host="localhost"),
     "sqlserver://:@localhost:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-localhost-upper", _c("sqlserver", host="LOCALHOST"),
     "sqlserver://:@LOCALHOST:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-loopback-v4", _c("sqlserver", host="127.0.0.1"),
     "sqlserver://:@127.0.0.1:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-server-loopback-v6", _c("sqlserver", server="::1"),
     "sqlserver://:@::1:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-host-with-port-not-local", _c("sqlserver", host="localhost,1433"),
     "sqlserver://:@localhost,1433:1433"),
    ("sqlserver-host-with-blank-not-local", _c("sqlserver", host=" localhost"),
     "sqlserver://:@ localhost:1433"),
    ("sqlserver-remote-encrypt-false", _c("sqlserver", host="db.corp", encrypt=False),
     "sqlserver://:@db.corp:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-remote-encrypt-true", _c("sqlserver", host="db.corp", encrypt=True),
     "sqlserver://:@db.corp:1433?encrypt=true"),
    ("sqlserver-remote-encrypt-text-false", _c("sqlserver", host="db.corp", encrypt="false"),
     "sqlserver://:@db.corp:1433?encrypt=false"),
    ("sqlserver-remote-encrypt-zero", _c("sqlserver", host="db.corp", encrypt=0),
     "sqlserver://:@db.corp:1433?encrypt=0&TrustServerCertificate=true"),
    ("sqlserver-remote-encrypt-empty", _c("sqlserver", host="db.corp", encrypt=""),
     "sqlserver://:@db.corp:1433?encrypt=&TrustServerCertificate=true"),
    ("sqlserver-remote-encrypt-text-lowered", _c("sqlserver", host="db.corp", encrypt="Strict"),
     "sqlserver://:@db.corp:1433?encrypt=strict"),
    ("sqlserver-remote-encrypt-null", _c("sqlserver", host="db.corp", encrypt=None),
     "sqlserver://:@db.corp:1433"),
    ("sqlserver-local-encrypt-null", _c("sqlserver", host="localhost", encrypt=None),
     "sqlserver://:@localhost:1433?encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-local-trust-false-wins",
     _c("sqlserver", host="localhost", trust_cert=False),
     "sqlserver://:@localhost:1433?encrypt=false&TrustServerCertificate=false"),
    ("sqlserver-local-encrypt-true",
     _c("sqlserver", host="localhost", encrypt=True),
     "sqlserver://:@localhost:1433?encrypt=true&TrustServerCertificate=true"),
    ("sqlserver-remote-trust-null-hides-fallback",
     _c("sqlserver", host="db.corp", trust_cert=None, TrustServerCertificate=True),
     "sqlserver://:@db.corp:1433"),
    ("sqlserver-remote-trust-fallback-key",
     _c("sqlserver", host="db.corp", TrustServerCertificate="Yes"),
     "sqlserver://:@db.corp:1433?TrustServerCertificate=yes"),
    ("sqlserver-database-first-param",
     _c("sqlserver", host="localhost", database="my db"),
     "sqlserver://:@localhost:1433"
     "?database=my+db&encrypt=false&TrustServerCertificate=true"),
    ("sqlserver-database-null-no-param", _c("sqlserver", host="db.corp", database=None),
     "sqlserver://:@db.corp:1433"),
    ("sqlserver-database-zero-written", _c("sqlserver", host="db.corp", database=0),
     "sqlserver://:@db.corp:1433?database=0"),

    # --- snowflake ---
    ("snowflake-full",
     _c("snowflake", user="Ann Lee", password="a@b:c/d", account="xy123.eu-west-1",
        database="ANALYTICS", schema="PUBLIC", warehouse="WH", role="R&D"),
     "snowflake://Ann%20Lee:a%40b%3Ac%2Fd@xy123.eu-west-1/ANALYTICS"
     "?schema=PUBLIC&warehouse=WH&role=R%26D"),
    ("snowflake-schema-empty-skipped",
     _c("snowflake", schema="", warehouse="WH", role="R"),
     "snowflake://:@/?warehouse=WH&role=R"),
    ("snowflake-schema-null-skipped",
     _c("snowflake", schema=None, warehouse="WH", role="R"),
     "snowflake://:@/?warehouse=WH&role=R"),
    ("snowflake-raw-account-and-database",
     _c("snowflake", account="org/acct:1", database="db@x"),
     "snowflake://:@org/acct:1/db@x"),

    # --- bigquery ---
    ("bigquery-full", _c("bigquery", project="proj-1", dataset="analytics", location="EU"),
     "bigquery://proj-1?dataset=analytics&location=EU"),
    ("bigquery-fallback-keys", _c("bigquery", database="p2", schema="analytics"),
     "bigquery://p2?dataset=analytics"),
    ("bigquery-dataset-null-stops-lookup", _c("bigquery", dataset=None, schema="analytics"),
     "bigquery://"),
    ("bigquery-zero-dataset-written-zero-location-not",
     _c("bigquery", dataset=0, location=0),
     "bigquery://?dataset=0"),
    ("bigquery-dataset-false-written", _c("bigquery", dataset=False),
     "bigquery://?dataset=False"),
    ("bigquery-dataset-encoded", _c("bigquery", dataset="a b/c"),
     "bigquery://?dataset=a+b%2Fc"),

    # --- databricks ---
    ("databricks-full",
     _c("databricks", host="dbc.cloud.databricks.com", http_path="/sql/1.0/warehouses/abc",
        token="dapi+x/y", catalog="main", schema="raw data"),
     "databricks://token:dapi%2Bx%2Fy@dbc.cloud.databricks.com:443/sql/1.0/warehouses/abc"
     "?catalog=main&schema=raw+data"),
    ("databricks-double-leading-slash",
     _c("databricks", host="h", http_path="//sql/1.0/w/"),
     "databricks://token:@h:443/sql/1.0/w/"),
    ("databricks-access-token-fallback", _c("databricks", access_token="tok", port=8443),
     "databricks://token:tok@:8443/"),
    ("databricks-schema-only", _c("databricks", schema="s"),
     "databricks://token:@:443/?schema=s"),

    # --- oracle ---
    ("oracle-full",
     _c("oracle", user="scott", password="ti:ger", host="ora.corp", port=1521,
        service="ORCL/pdb 1"),
     "oracle://scott:ti%3Ager@ora.corp:1521?service_name=ORCL/pdb 1"),
    ("oracle-database-as-service", _c("oracle", host="ora.corp", database="XE"),
     "oracle://:@ora.corp:1521?service_name=XE"),
    ("oracle-port-null", _c("oracle", host="ora.corp", port=None),
     "oracle://:@ora.corp:?service_name="),

    # --- clickhouse ---
    ("clickhouse-fallback-keys", _c("clickhouse", username="u", schema="s", port=8123),
     "clickhouse://u:@localhost:8123/s"),
    ("clickhouse-user-null-stops-lookup", _c("clickhouse", user=None, username="u"),
     "clickhouse://:@localhost:9000/default"),

    # --- trino ---
    ("trino-full",
     _c("trino", user="ann b", host="trino.corp", port=443, catalog="hive",
        database="ignored", schema="my schema"),
     "trino://ann%20b@trino.corp:443/hive?schema=my+schema"),
    ("trino-database-as-catalog", _c("trino", database="iceberg"),
     "trino://@:8080/iceberg"),

    # --- singlestore ---
    ("singlestore-full",
     _c("singlestore", username="admin", password="p@ss", server="s2", port=3307,
        schema="app"),
     "mysql://admin:p%40ss@s2:3307/app"),

    # --- athena ---
    ("athena-full",
     _c("athena", region_name="eu-west-1", region="us-west-2", database="lake",
        s3_staging_dir="s3://bucket/athena/results/", aws_access_key_id="AKIA1",
        aws_secret_access_key="se/cr+et"),
     "athena://eu-west-1/lake?s3_staging_dir=s3%3A%2F%2Fbucket%2Fathena%2Fresults%2F"
     "&access_key_id=AKIA1&secret_access_key=se%2Fcr%2Bet"),
    ("athena-keys-without-staging",
     _c("athena", region="us-west-2", schema="raw", aws_access_key_id="A",
        aws_secret_access_key="S"),
     "athena://us-west-2/raw?access_key_id=A&secret_access_key=S"),
    ("athena-region-name-null-stops-lookup", _c("athena", region_name=None, region="x"),
     "athena:///"),
    ("athena-staging-zero-written", _c("athena", s3_staging_dir=0),
     "athena://us-east-1/?s3_staging_dir=0"),

    # --- vertica ---
    ("vertica-server-not-a-fallback",
     _c("vertica", server="v.corp", user="dbadmin", password="pw", database="vmart"),
     "vertica://dbadmin:pw@localhost:5433/vmart"),
    ("vertica-username-and-schema", _c("vertica", username="u", schema="s"),
     "vertica://u:@localhost:5433/s"),

    # --- duckdb ---
    ("duckdb-absolute-path", _c("duckdb", path="/data/wh.duckdb"),
     "duckdb:///data/wh.duckdb"),
    ("duckdb-database-fallback", _c("duckdb", database="analytics.duckdb"),
     "duckdb://analytics.duckdb"),
    ("duckdb-path-null-stops-lookup", _c("duckdb", path=None, database="a.duckdb"),
     "duckdb://"),
    ("duckdb-path-empty-stops-lookup", _c("duckdb", path="", database="a.duckdb"),
     "duckdb://"),

    # --- sqlite ---
    ("sqlite-absolute-ignores-directory",
     _c("sqlite", path="/data/app.db", schema_directory="/other"),
     "sqlite:///data/app.db"),
    ("sqlite-database-under-directory",
     _c("sqlite", database="app.db", schema_directory="/srv/db"),
     "sqlite:///srv/db/app.db"),
    ("sqlite-relative-no-directory", _c("sqlite", path="app.db"), "sqlite://app.db"),
    ("sqlite-relative-dot-directory", _c("sqlite", path="app.db", schema_directory="."),
     "sqlite://app.db"),
    ("sqlite-directory-trailing-slash-kept",
     _c("sqlite", path="app.db", schema_directory="/srv/db/"),
     "sqlite:///srv/db//app.db"),
    ("sqlite-directory-null-not-set", _c("sqlite", path="app.db", schema_directory=None),
     "sqlite://app.db"),
    ("sqlite-directory-empty-not-set", _c("sqlite", path="app.db", schema_directory=""),
     "sqlite://app.db"),
    ("sqlite-schemas-and-paths-main",
     _c("sqlite", schemas_and_paths={"main": "/data/main.db"}),
     "sqlite:///data/main.db"),
    ("sqlite-schemas-and-paths-missing-entry",
     _c("sqlite", schema="other", schemas_and_paths={"main": "/data/main.db"}),
     "sqlite://"),
    ("sqlite-schema-null-stops-lookup",
     _c("sqlite", schema=None, schemas_and_paths={"main": "/data/main.db"}),
     "sqlite://"),
    ("sqlite-schemas-and-paths-relative-under-directory",
     _c("sqlite", schema="other", schemas_and_paths={"other": "o.db"},
        schema_directory="/srv"),
     "sqlite:///srv/o.db"),
    ("sqlite-empty-path-falls-through-to-database",
     _c("sqlite", path="", database="app.db"),
     "sqlite://app.db"),
    ("sqlite-empty-path-and-zero-database-fall-through",
     _c("sqlite", path="", database=0, schemas_and_paths={"main": "m.db"}),
     "sqlite://m.db"),
    ("sqlite-path-wins-over-bad-schemas-and-paths",
     _c("sqlite", path="a.db", schemas_and_paths=[]),
     "sqlite://a.db"),

    # --- s3 ---
    ("s3-bucket-only", _c("s3", bucket="lake"), "s3://lake"),
    ("s3-full-query-order",
     _c("s3", endpoint_url="http://minio:9000", secret_access_key="s/k+1",
        access_key_id="AKIA1", region="eu-west-1", bucket="lake"),
     "s3://lake?region=eu-west-1&access_key_id=AKIA1&secret_access_key=s%2Fk%2B1"
     "&endpoint=http%3A%2F%2Fminio%3A9000"),
    ("s3-empty-and-null-params-skipped",
     _c("s3", bucket="lake", region="", access_key_id=None, endpoint_url="https://e"),
     "s3://lake?endpoint=https%3A%2F%2Fe"),
    ("s3-ignores-unrelated-keys",
     _c("s3", bucket="lake", user="u", password="p", format="csv"),
     "s3://lake"),

    # --- gcs ---
    ("gcs-project", _c("gcs", bucket="raw", project="my proj"), "gs://raw?project=my+proj"),
    ("gcs-no-project", _c("gcs", bucket="raw", keyfile="/k.json"), "gs://raw"),

    # --- azure ---
    ("azure-account-container", _c("azure", account="acct", container="data"),
     "azure://acct/data"),
    ("azure-query-order",
     _c("azure", endpoint_url="http://127.0.0.1:10000/dev", access_key="ab+c/d=",
        container="data", account="acct"),
     "azure://acct/data?access_key=ab%2Bc%2Fd%3D"
     "&endpoint=http%3A%2F%2F127.0.0.1%3A10000%2Fdev"),

    # --- filesystem ---
    ("filesystem-trailing-slash-kept", _c("filesystem", path="/srv/out/"),
     "file:///srv/out/"),
    ("filesystem-int-path", _c("filesystem", path=7), "file://7"),
    ("filesystem-path-null", _c("filesystem", path=None), "file://"),
    ("filesystem-path-empty", _c("filesystem", path=""), "file://"),
]


@pytest.mark.parametrize(
    "output_config, expected", [pytest.param(c, u, id=i) for i, c, u in URL_CASES]
)
def test_map_to_sling_url(output_config, expected):
    before = copy.deepcopy(output_config)
    assert map_to_sling_url(output_config) == expected
    assert output_config == before


@pytest.mark.parametrize(
    "cfg",
    [
        {},
        {"username": "bob", "server": "db1", "schema": "sales", "port": 3310},
        {"user": None, "username": "x", "password": "a b@c", "host": "h", "database": 0},
        {"pass": "p/q", "server": "s", "database": "d", "schema": "ignored"},
    ],
    ids=["empty", "fallbacks", "nulls-and-zero", "pass-and-server"],
)
def test_mysql_family_and_singlestore_agree(cfg):
    urls = {t: map_to_sling_url(dict(cfg, type=t))
            for t in ("mysql", "mariadb", "mysql5", "singlestore")}
    assert len(set(urls.values())) == 1, urls
    assert urls["mysql"].startswith("mysql://")


# ---------------------------------------------------------------------------
# Invalid values
# ---------------------------------------------------------------------------

_NO_TYPE = "Output config must have a 'type' field"


def _unsupported(text):
    return "Unsupported adapter type '" + text + UNSUPPORTED_SUFFIX


def _bad_format(text):
    return "Unsupported bucket format '" + text + FORMATS_SUFFIX


ERROR_CASES = [
    ("type-absent", map_to_sling_url, ({"host": "h"},), _NO_TYPE),
    ("type-null", map_to_sling_url, ({"type": None},), _NO_TYPE),
    ("type-empty", map_to_sling_url, ({"type": ""},), _NO_TYPE),
    ("type-false", map_to_sling_url, ({"type": False},), _NO_TYPE),
    ("type-zero", map_to_sling_url, ({"type": 0},), _NO_TYPE),
    ("type-empty-list", map_to_sling_url, ({"type": []},), _NO_TYPE),
    ("type-empty-map", map_to_sling_url, ({"type": {}},), _NO_TYPE),
    ("type-capitalised", map_to_sling_url, ({"type": "Postgres"},), _unsupported("Postgres")),
    ("type-leading-blank", map_to_sling_url, ({"type": " postgres"},), _unsupported(" postgres")),
    ("type-unknown-engine", map_to_sling_url, ({"type": "spark"},), _unsupported("spark")),
    ("type-int", map_to_sling_url, ({"type": 5},), _unsupported("5")),
    ("type-true", map_to_sling_url, ({"type": True},), _unsupported("True")),
    ("format-capitalised", build_bucket_object_path,
     ({"type": "s3"}, "orders", "Parquet"), _bad_format("Parquet")),
    ("format-unknown", build_bucket_object_path,
     ({"type": "s3"}, "orders", "jsonl"), _bad_format("jsonl")),
    ("format-config-empty", build_bucket_object_path,
     ({"type": "s3", "format": ""}, "orders", None), _bad_format("")),
    ("format-config-null", build_bucket_object_path,
     ({"type": "s3", "format": None}, "orders"), _bad_format("")),
    ("format-config-unknown-fmt-empty", build_bucket_object_path,
     ({"type": "s3", "format": "xml"}, "orders", ""), _bad_format("xml")),
    *[(f"escape-{i}", build_bucket_object_path, ({"type": "filesystem", "path": path}, name),
       f"Object path of model '{name}' leaves the bucket's root")
      for i, (path, name) in enumerate([("/srv/out", "../../escaped"), ("out", "a/../../b"),
                                         ("", "/etc/x"), ("", ".."), ("out", "./..")])],
]


@pytest.mark.parametrize(
    "fn, args, message", [pytest.param(f, a, m, id=i) for i, f, a, m in ERROR_CASES]
)
def test_invalid_values_raise_value_error(fn, args, message):
    with pytest.raises(ValueError) as excinfo:
        fn(*args)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "output_config, needle",
    [
        pytest.param({"type": "sqlite", "path": 5}, r"path", id="path-not-text"),
        pytest.param({"type": "sqlite", "database": 5}, r"path|database",
                     id="database-not-text"),
        pytest.param({"type": "sqlite", "schemas_and_paths": {"main": 3}}, r"path",
                     id="mapped-path-not-text"),
        pytest.param({"type": "sqlite", "schemas_and_paths": []}, r"schemas_and_paths",
                     id="schemas-and-paths-list"),
        pytest.param({"type": "sqlite", "schemas_and_paths": None}, r"schemas_and_paths",
                     id="schemas-and-paths-null"),
    ],
)
def test_sqlite_unusable_path_raises(output_config, needle):
    with pytest.raises(ValueError) as excinfo:
        map_to_sling_url(output_config)
    assert re.search(needle, str(excinfo.value)), str(excinfo.value)


# ---------------------------------------------------------------------------
# Bucket helpers
# ---------------------------------------------------------------------------

def test_bucket_constants():
    assert set(BUCKET_TYPES) == {"s3", "gcs", "azure", "filesystem"}
    assert len(BUCKET_TYPES) == 4
    assert set(SUPPORTED_FORMATS) == {"parquet", "delta", "csv", "json", "jsonlines"}
    assert len(SUPPORTED_FORMATS) == 5
    assert DEFAULT_FORMAT == "parquet"


@pytest.mark.parametrize(
    "adapter_type, expected",
    [
        ("s3", True), ("gcs", True), ("azure", True), ("filesystem", True),
        ("S3", False), (" s3", False), ("s3 ", False), ("gs", False),
        ("postgres", False), ("duckdb", False), ("", False), (None, False),
    ],
    ids=lambda v: repr(v),
)
def test_is_bucket_type(adapter_type, expected):
    assert is_bucket_type(adapter_type) is expected


OBJECT_PATH_CASES = [
    ("default-format", {"path": "exports/daily/"}, "orders", OMIT,
     "exports/daily/orders.parquet"),
    ("fmt-none-default", {"path": "exports/daily/"}, "orders", None,
     "exports/daily/orders.parquet"),
    ("delta-directory", {"path": "exports/daily/"}, "orders", "delta",
     "exports/daily/orders/"),
    ("jsonlines-suffix", {"path": "exports/daily/"}, "orders", "jsonlines",
     "exports/daily/orders.jsonl"),
    ("csv", {"path": "exports/daily/"}, "orders", "csv", "exports/daily/orders.csv"),
    ("json", {"path": "exports"}, "orders", "json", "exports/orders.json"),
    ("no-path", {}, "orders", OMIT, "orders.parquet"),
    ("path-null", {"path": None}, "orders", OMIT, "orders.parquet"),
    ("path-empty", {"path": ""}, "orders", OMIT, "orders.parquet"),
    ("path-one-slash", {"path": "/"}, "orders", OMIT, "orders.parquet"),
    ("path-two-slashes", {"path": "//"}, "orders", OMIT, "orders.parquet"),
    ("path-absolute", {"path": "/srv/out"}, "orders", OMIT, "/srv/out/orders.parquet"),
    ("inner-slashes-kept", {"path": "/srv//out//"}, "orders", OMIT,
     "/srv//out/orders.parquet"),
    ("only-slashes-trimmed", {"path": "out/ "}, "orders", OMIT, "out/ /orders.parquet"),
    ("path-int", {"path": 2024}, "orders", OMIT, "2024/orders.parquet"),
    ("model-name-unchanged", {"path": "p"}, "My Model/ö", OMIT, "p/My Model/ö.parquet"),
    ("config-format-used", {"format": "json"}, "orders", None, "orders.json"),
    ("fmt-empty-uses-config-format", {"format": "json"}, "orders", "", "orders.json"),
    ("fmt-wins-over-config", {"format": "json"}, "orders", "csv", "orders.csv"),
    ("config-delta", {"path": "lake", "format": "delta"}, "orders", OMIT, "lake/orders/"),
    ("dots-inside-root", {"path": "p"}, "a/../b..c/./d", OMIT, "p/a/../b..c/./d.parquet"),
    ("absolute-name-under-path", {"path": "/p"}, "/x", OMIT, "/p//x.parquet"),
]


@pytest.mark.parametrize(
    "output_config, model_name, fmt, expected",
    [pytest.param(dict(c, type="s3"), m, f, e, id=i) for i, c, m, f, e in OBJECT_PATH_CASES],
)
def test_build_bucket_object_path(output_config, model_name, fmt, expected):
    before = copy.deepcopy(output_config)
    if fmt is OMIT:
        result = build_bucket_object_path(output_config, model_name)
    else:
        result = build_bucket_object_path(output_config, model_name, fmt)
    assert result == expected
    assert output_config == before


ENV_CASES = [
    ("s3-all-in-table-order",
     {"type": "s3", "endpoint_url": "http://minio:9000", "region": "eu-west-1",
      "secret_access_key": "sec/ret+", "access_key_id": "AKIA1", "bucket": "lake"},
     [("AWS_ACCESS_KEY_ID", "AKIA1"), ("AWS_SECRET_ACCESS_KEY", "sec/ret+"),
      ("AWS_REGION", "eu-west-1"), ("AWS_ENDPOINT", "http://minio:9000")]),
    ("s3-region-only", {"type": "s3", "region": "us-east-1"},
     [("AWS_REGION", "us-east-1")]),
    ("s3-unset-values-skipped",
     {"type": "s3", "access_key_id": "", "secret_access_key": None, "region": 0},
     []),
    ("s3-numeric-region", {"type": "s3", "region": 42}, [("AWS_REGION", "42")]),
    ("gcs-project-then-keyfile",
     {"type": "gcs", "keyfile": "/secrets/sa key.json", "project": "my-proj"},
     [("GC_PROJECT", "my-proj"), ("GOOGLE_APPLICATION_CREDENTIALS", "/secrets/sa key.json")]),
    ("azure-connection-string-hides-rest",
     {"type": "azure", "connection_string": "DefaultEndpointsProtocol=https;AccountName=a;",
      "account": "a", "access_key": "k", "endpoint_url": "http://e", "container": "c"},
     [("AZURE_CONN_STR", "DefaultEndpointsProtocol=https;AccountName=a;")]),
    ("azure-built-http",
     {"type": "azure", "endpoint_url": "http://127.0.0.1:10000/devstoreaccount1",
      "account": "devstoreaccount1", "access_key": "Eby8+/==", "container": "c"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=Eby8+/==;"
       "BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;")]),
    ("azure-built-http-any-case",
     {"type": "azure", "endpoint_url": "HTTP://Azurite:10000/a", "account": "a",
      "access_key": "k"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k;"
       "BlobEndpoint=HTTP://Azurite:10000/a;")]),
    ("azure-built-https",
     {"type": "azure", "endpoint_url": "https://acct.blob.core.windows.net",
      "account": "acct", "access_key": "k"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=k;"
       "BlobEndpoint=https://acct.blob.core.windows.net;")]),
    ("azure-built-no-scheme-is-https",
     {"type": "azure", "endpoint_url": "acct.blob.core.windows.net"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=https;AccountName=;AccountKey=;"
       "BlobEndpoint=acct.blob.core.windows.net;")]),
    ("azure-built-empty-account-and-key",
     {"type": "azure", "endpoint_url": "http://e"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=http;AccountName=;AccountKey=;BlobEndpoint=http://e;")]),
    ("azure-empty-connection-string-falls-to-endpoint",
     {"type": "azure", "connection_string": "", "endpoint_url": "http://e",
      "account": "a", "access_key": "k"},
     [("AZURE_CONN_STR",
       "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=k;BlobEndpoint=http://e;")]),
    ("azure-account-variables-in-order",
     {"type": "azure", "container": "data", "access_key": "k+/=", "account": "acct",
      "endpoint_url": ""},
     [("AZURE_ACCOUNT", "acct"), ("AZURE_KEY", "k+/="), ("AZURE_CONTAINER", "data")]),
    ("azure-empty-account-skipped",
     {"type": "azure", "account": "", "access_key": "k", "container": "c"},
     [("AZURE_KEY", "k"), ("AZURE_CONTAINER", "c")]),
    ("filesystem-empty", {"type": "filesystem", "path": "/srv/out"}, []),
    ("warehouse-empty",
     {"type": "postgres", "user": "u", "password": "p", "access_key_id": "A"}, []),
    ("no-type-empty", {"access_key_id": "A", "region": "r"}, []),
    ("type-case-sensitive", {"type": "S3", "region": "r"}, []),
]


@pytest.mark.parametrize(
    "output_config, expected", [pytest.param(c, e, id=i) for i, c, e in ENV_CASES]
)
def test_get_bucket_env_vars(output_config, expected):
    before = copy.deepcopy(output_config)
    env = get_bucket_env_vars(output_config)
    assert isinstance(env, dict)
    assert list(env.items()) == expected
    assert output_config == before


def test_get_bucket_env_vars_returns_a_new_map_each_call():
    cfg = {"type": "s3", "region": "eu-west-1", "access_key_id": "AKIA1"}
    before = copy.deepcopy(cfg)
    first = get_bucket_env_vars(cfg)
    second = get_bucket_env_vars(cfg)
    assert first is not second
    assert first == second

    first["AWS_REGION"] = "changed"
    first["EXTRA"] = "x"
    assert second == {"AWS_ACCESS_KEY_ID": "AKIA1", "AWS_REGION": "eu-west-1"}
    assert get_bucket_env_vars(cfg) == second
    assert cfg == before
